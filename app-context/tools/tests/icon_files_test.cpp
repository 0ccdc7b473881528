/*
 * Checks that the icon files committed in app-context/icons still hold the pixels of
 * default_window_icon. The PNG, and the PNG inside the ICNS, are decoded with libpng's simplified
 * API and compared pixel for pixel, while the ICO must equal icon_ico's output byte for byte.
 */
#include <png.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "icon_files.h"
#include "varnimoth/app_context/default_icon.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path icons_dir() {
  const char* dir = std::getenv("VDESK_SOURCE_DIR");
  return (dir ? fs::path(dir) : fs::path(".")) / "app-context/icons";
}

// Returns an empty vector on any decode failure, which never equals the expected pixels; w and h
// are set only on success.
std::vector<std::uint8_t> decode_png(const std::string& bytes, std::uint32_t& w, std::uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Requesting RGBA makes libpng convert whatever colour type the file uses, so pixels are
  // compared rather than encodings.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return px;
}

}  // namespace

// The committed packaging icons must show the pixels the program draws.
TEST(IconFiles, CommittedFilesMatchTheDrawnIcon) {
  const auto icon = varnimoth::app_context::default_window_icon();
  const std::vector<std::uint8_t> expected(icon.bytes().begin(), icon.bytes().end());

  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(decode_png(slurp(icons_dir() / "icon.png"), w, h), expected);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);

  EXPECT_EQ(slurp(icons_dir() / "icon.ico"), varnimoth::icon_files::icon_ico());

  const std::string icns = slurp(icons_dir() / "icon.icns");
  ASSERT_GT(icns.size(), 16u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(icns.substr(8, 4), "icp5");
  // The PNG starts at byte 16, after the 8-byte file header and the 8-byte icp5 element header.
  EXPECT_EQ(decode_png(icns.substr(16), w, h), expected);
}
