// The image work of a page capture: crop the captured frame to the page's
// rectangle (CSS pixels), scale the crop down with Lanczos3 so that its
// longer side fits, and encode it as JPEG. Platform-free: each shell backend
// turns its webview snapshot into an RgbaImage and calls capture_to_jpeg.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gui/shell/rgba_image.h"  // RgbaImage

namespace vdesk::gui {

using shell::RgbaImage;

// The page's rectangle, in CSS pixels of its viewport.
struct CaptureRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

struct PixelBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelBox&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The region of a width x height frame (both at least 1) that `rect` selects
// when the page's viewport is `viewport_width` CSS pixels wide: origin
// truncated, size rounded half away from zero, both kept inside the frame,
// never narrower or lower than 1 pixel.
PixelBox capture_crop_box(std::uint32_t width, std::uint32_t height, const CaptureRect& rect, double viewport_width);

// The size a width x height crop is scaled to so that its longer side fits
// `max_edge` (unchanged when it already fits), aspect ratio kept.
PixelSize capture_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

// The JPEG quality used for a requested one: 0 -> 1, above 100 -> 100.
int capture_jpeg_quality(std::uint8_t requested);

// A copy of one region (which must lie inside the image).
RgbaImage crop_image(const RgbaImage& image, const PixelBox& box);

// Separable Lanczos3 resampling (support radius 3, widened by the scale
// factor when shrinking), edge pixels repeated beyond the border.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG of the colour channels (alpha dropped). Error: the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality);

// The whole pipeline on a captured frame: the JPEG file's bytes, or the
// error text shown to the page.
std::expected<std::vector<std::uint8_t>, std::string> capture_to_jpeg(const RgbaImage& frame, const CaptureRect& rect,
                                                                      double viewport_width, std::uint32_t max_edge,
                                                                      std::uint8_t quality);

}  // namespace vdesk::gui
