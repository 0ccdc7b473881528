// The default window icon, drawn in code: 32 x 32 RGBA pixels, rows top to
// bottom, held in the program's read-only data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnimoth::app_context {

struct IconImage {
  const std::uint8_t* rgba;  // width * height * 4 bytes: red, green, blue, alpha
  std::uint32_t width;
  std::uint32_t height;

  std::span<const std::uint8_t> bytes() const { return {rgba, std::size_t{width} * height * 4}; }
};

inline constexpr std::uint32_t kDefaultIconSize = 32;

// A blue "V" on a white square whose corners are slightly transparent.
IconImage default_window_icon();

}  // namespace varnimoth::app_context
