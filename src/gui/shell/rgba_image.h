// A frame as the shell backends capture it, before the window's image work
// (gui/capture_image.h) crops, scales and encodes it.
#pragma once
#include <cstdint>
#include <vector>

namespace vdesk::shell {

// 8-bit RGBA, rows packed (4 * width bytes each), top row first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace vdesk::shell
