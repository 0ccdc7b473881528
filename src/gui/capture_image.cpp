/*
 * Turns a captured RGBA frame into JPEG bytes. capture_to_jpeg checks the frame, maps the page's
 * CSS rectangle to a pixel box with capture_crop_box, and copies that box out unless it is the
 * whole frame. When capture_scaled_size asks for a smaller size, it shrinks the result with a
 * two-pass Lanczos3 filter, then hands the image to libjpeg-turbo. Each small helper holds one
 * rounding or clamping rule, which keeps the numeric edge cases apart from the pixel loops.
 */
#include "gui/capture_image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace vdesk::gui {
namespace {

// Float to signed 64-bit as the crop rules want it: toward zero, saturating,
// NaN as 0.
std::int64_t to_i64_saturating(double v) {
  if (std::isnan(v)) return 0;
  // The bounds are exactly plus and minus 2^63. Values at or past them would overflow the cast, so
  // they pin to the limits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// One axis of the crop: the origin and the length inside 0 .. extent.
std::pair<std::uint32_t, std::uint32_t> crop_axis(std::uint32_t extent, double origin, double length, double scale) {
  // Since extent is at least 1, last is at least 0, and clamping start to 0..last leaves extent -
  // start at least 1. The size therefore always lies between 1 and the room left. Example: scale
  // 2, origin 10.7 and length 100.4 give start trunc(21.4) = 21 and size round(200.8) = 201.
  const std::int64_t last = static_cast<std::int64_t>(extent) - 1;
  const std::int64_t start = std::clamp<std::int64_t>(to_i64_saturating(std::trunc(origin * scale)), 0, last);
  std::int64_t size = to_i64_saturating(std::round(length * scale));
  size = size <= 0 ? 1 : std::min<std::int64_t>(size, static_cast<std::int64_t>(extent) - start);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size)};
}

std::uint32_t round_to_u32_at_least_1(double v) {
  const double r = std::round(v);
  // The negated test also sends NaN to 1.
  if (!(r >= 1.0)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// The Lanczos kernel with a = 3, sinc(x) times sinc(x/3), written as one fraction. It is 1 at the
// centre and 0 from |x| = 3 outward.
double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of one output position: a run of source indices and their weights
// (summing to 1). Taps beyond the border are folded onto the edge pixel.
struct Taps {
  std::vector<std::uint32_t> first;  // per output position
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.reserve(dst);
  t.count.reserve(dst);
  t.offset.reserve(dst);
  // When shrinking (ratio above 1), the kernel is stretched by the ratio so every source pixel
  // under the footprint contributes. When enlarging, scale stays 1 and support is 3. Example: src
  // 4 and dst 2 give ratio 2 and support 6, and output 0, centred at 1.0, spans j = -5..7, all
  // folded onto indices 0..3.
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<double> run;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, src - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, src - 1);
    run.assign(static_cast<std::size_t>(last - first + 1), 0.0);
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / scale);
      // A tap outside 0..src-1 adds its weight to the nearest edge index, which repeats the edge
      // pixel without reading out of range.
      run[static_cast<std::size_t>(std::clamp<std::int64_t>(j, first, last) - first)] += w;
      sum += w;
    }
    t.first.push_back(static_cast<std::uint32_t>(first));
    t.count.push_back(static_cast<std::uint32_t>(run.size()));
    t.offset.push_back(t.weights.size());
    // Dividing by the total makes each run sum to 1, so flat areas keep their value after
    // resampling.
    for (const double w : run) t.weights.push_back(static_cast<float>(w / sum));
  }
  return t;
}

std::uint8_t to_byte(float v) {
  // Rounds half up and clamps, because the negative Lanczos lobes can push sums below 0 or above
  // 255.
  const float r = std::floor(v + 0.5f);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

PixelBox capture_crop_box(std::uint32_t width, std::uint32_t height, const CaptureRect& rect, double viewport_width) {
  // A NaN viewport width, or one below 1, counts as 1, so scale stays finite and non-negative.
  const double viewport = std::isnan(viewport_width) ? 1.0 : std::max(viewport_width, 1.0);
  const double scale = static_cast<double>(width) / viewport;
  const auto [x, w] = crop_axis(width, rect.x, rect.w, scale);
  const auto [y, h] = crop_axis(height, rect.y, rect.h, scale);
  return {x, y, w, h};
}

PixelSize capture_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= max_edge) return {width, height};
  // Scales both sides by max_edge / longer, rounds each to whole pixels, then takes the smaller of
  // the two achieved ratios so that neither side exceeds its box. Example: 3 x 1 with max_edge 2
  // gives boxes 2 and 1 and ratios 0.667 and 1, so r is 0.667 and the size is 2 x 1.
  const double k = static_cast<double>(max_edge) / longer;
  const double box_w = round_to_u32_at_least_1(width * k);
  const double box_h = round_to_u32_at_least_1(height * k);
  const double r = std::min(box_w / width, box_h / height);
  return {round_to_u32_at_least_1(width * r), round_to_u32_at_least_1(height * r)};
}

int capture_jpeg_quality(std::uint8_t requested) {
  if (requested == 0) return 1;
  return std::min<int>(requested, 100);
}

RgbaImage crop_image(const RgbaImage& image, const PixelBox& box) {
  RgbaImage out{box.width, box.height, {}};
  out.pixels.resize(std::size_t{box.width} * box.height * 4);
  const std::size_t row_bytes = std::size_t{box.width} * 4;
  for (std::uint32_t row = 0; row < box.height; ++row) {
    // Each row of the box is contiguous in the source, so one memcpy copies it. The box must lie
    // within the image for these offsets to stay in range.
    const std::uint8_t* from = image.pixels.data() + ((std::size_t{box.y} + row) * image.width + box.x) * 4;
    std::memcpy(out.pixels.data() + row * row_bytes, from, row_bytes);
  }
  return out;
}

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t src_w = image.width;
  const std::uint32_t src_h = image.height;
  const Taps across = make_taps(src_w, width);
  const Taps down = make_taps(src_h, height);

  // Across first, into floats, so nothing is rounded between the passes.
  std::vector<float> mid(std::size_t{width} * src_h * 4);
  std::vector<float> row(std::size_t{src_w} * 4);
  for (std::uint32_t y = 0; y < src_h; ++y) {
    const std::uint8_t* in = image.pixels.data() + std::size_t{y} * src_w * 4;
    // The source row is widened to floats once, so the inner tap loop does no conversions.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = in[i];
    float* out = mid.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = across.weights.data() + across.offset[x];
      const float* p = row.data() + std::size_t{across.first[x]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }

  RgbaImage result{width, height, {}};
  result.pixels.resize(std::size_t{width} * height * 4);
  const std::size_t row_floats = std::size_t{width} * 4;
  std::vector<float> acc(row_floats);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      // Tap k of output row y is row first[y] + k of the horizontal result, whose rows are width x
      // 4 floats.
      const float* src = mid.data() + (std::size_t{down.first[y]} + k) * row_floats;
      const float wk = w[k];
      for (std::size_t i = 0; i < row_floats; ++i) acc[i] += wk * src[i];
    }
    std::uint8_t* out = result.pixels.data() + std::size_t{y} * row_floats;
    for (std::size_t i = 0; i < row_floats; ++i) out[i] = to_byte(acc[i]);
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      image.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("image too large"));
  tjhandle handle = tjInitCompress();
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 tells libjpeg-turbo that the rows are packed, width x 4 bytes each. TJSAMP_420 halves
  // the chroma resolution in both directions.
  const int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBA, &jpeg, &size, TJSAMP_420, quality, 0);
  std::expected<std::vector<std::uint8_t>, std::string> out;
  if (rc != 0)
    out = std::unexpected(std::string(tjGetErrorStr2(handle)));
  else
    out = std::vector<std::uint8_t>(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> capture_to_jpeg(const RgbaImage& frame, const CaptureRect& rect,
                                                                      double viewport_width, std::uint32_t max_edge,
                                                                      std::uint8_t quality) {
  // A frame without pixels has no crop: the rules below need at least 1 x 1.
  if (frame.width == 0 || frame.height == 0 || frame.pixels.size() != std::size_t{frame.width} * frame.height * 4)
    return std::unexpected(std::string("截图解码失败：the captured image is empty"));
  const PixelBox box = capture_crop_box(frame.width, frame.height, rect, viewport_width);
  // The whole frame needs no copy.
  const bool whole = box.width == frame.width && box.height == frame.height;
  RgbaImage cropped;
  if (!whole) cropped = crop_image(frame, box);
  const RgbaImage& image = whole ? frame : cropped;
  const PixelSize size = capture_scaled_size(image.width, image.height, max_edge);
  // Resizing is skipped when the size already fits, so a small capture is encoded pixel for pixel.
  auto jpeg = size.width == image.width && size.height == image.height
                  ? encode_jpeg(image, capture_jpeg_quality(quality))
                  : encode_jpeg(resize_lanczos3(image, size.width, size.height), capture_jpeg_quality(quality));
  if (!jpeg) return std::unexpected("JPEG 编码失败：" + jpeg.error());
  return jpeg;
}

}  // namespace vdesk::gui
