// The packaging icon files, made from the default window icon's pixels.
#pragma once
#include <string>

namespace varnimoth::icon_files {

std::string icon_png();   // 32 x 32 RGBA PNG
std::string icon_ico();   // one 32 x 32 image, 32-bit DIB with its alpha channel
std::string icon_icns();  // one 32 x 32 PNG element ("icp5")

}  // namespace varnimoth::icon_files
