// Images and Base64 through the system's own codecs (WIC and crypt32), for
// the Windows backend's captures and bridge.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/rgba_image.h"

namespace vdesk::shell::win32 {

std::string base64(const std::vector<std::uint8_t>& bytes);
// None when the text is not Base64.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);
// An image (PNG from the engine's capture) as 8-bit RGBA.
std::expected<RgbaImage, std::string> decode_png(const std::vector<std::uint8_t>& bytes);

}  // namespace vdesk::shell::win32
