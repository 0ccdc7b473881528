/*
 * Exercises the screenshot pipeline step by step and then as a whole. The steps are mapping a
 * CSS-pixel rectangle onto frame pixels, fitting the crop under a longest-edge limit and clamping
 * JPEG quality. capture_to_jpeg is then run end to end, and its output is decoded back with
 * TurboJPEG to check size and colour. Two generators build deterministic RGBA frames for these
 * checks. When pixman is available, resize_lanczos3 is compared with pixman's separable Lanczos3
 * convolution as an independent reference.
 */
#include "gui/capture_image.h"

#include <turbojpeg.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#ifdef VDESK_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace vdesk::gui {
namespace {

// NaN and the infinities drive the non-finite branches of the crop arithmetic; each case names the
// pixel it must land on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CaptureCrop, Table) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    CaptureRect rect;
    double viewport;
    PixelBox want;
  };
  // Scale s is width / viewport. In the first case 1600 / 800 = 2, so x = trunc(10.3 * 2) = 20, y
  // = 40, w = round(200.5) = 201 and h = 100. With viewport 0, negative, NaN or 0.5 the divisor
  // becomes 1, so s = 10 on the 10-pixel frame: x = trunc(2.5) = 2 and h = round(3.5) = 4.
  const Case cases[] = {
      {"origin truncated, size rounded half away from zero",
       1600,
       140,
       {10.3, 20, 100.25, 50},
       800,
       {20, 40, 201, 100}},
      {"negative origin starts at 0", 100, 100, {-5, -0.5, 10, 10}, 100, {0, 0, 10, 10}},
      {"zero size is one pixel", 100, 100, {3, 4, 0, 0}, 100, {3, 4, 1, 1}},
      {"negative size is one pixel", 100, 100, {3, 4, -7, -0.2}, 100, {3, 4, 1, 1}},
      {"NaN size is one pixel, NaN origin is 0", 100, 100, {kNaN, kNaN, kNaN, kNaN}, 100, {0, 0, 1, 1}},
      {"origin beyond the image is its last pixel", 100, 50, {400, 60, 30, 30}, 100, {99, 49, 1, 1}},
      {"infinite origin is its last pixel", 100, 50, {kInf, -kInf, 5, 5}, 100, {99, 0, 1, 5}},
      {"a crop past the edge stops there", 100, 50, {90, 40, 30, 30}, 100, {90, 40, 10, 10}},
      {"infinite size stops at the edge", 100, 50, {10, 10, kInf, kInf}, 100, {10, 10, 90, 40}},
      {"viewport 0 scales by the width", 10, 10, {0.25, 0, 0.2, 0.35}, 0, {2, 0, 2, 4}},
      {"negative viewport scales by the width", 10, 10, {0.25, 0, 0.2, 0.35}, -30, {2, 0, 2, 4}},
      {"NaN viewport scales by the width", 10, 10, {0.25, 0, 0.2, 0.35}, kNaN, {2, 0, 2, 4}},
      {"viewport 0.5 counts as 1", 10, 10, {0.25, 0, 0.2, 0.35}, 0.5, {2, 0, 2, 4}},
      {"one half rounds up", 100, 100, {0, 0, 2.5, 3.5}, 100, {0, 0, 3, 4}},
      {"just under one half rounds down", 100, 100, {0, 0, 2.4999, 0.4999}, 100, {0, 0, 2, 1}},
      {"HiDPI frame: s = 2", 2880, 1800, {0, 0, 1440, 900}, 1440, {0, 0, 2880, 1800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_crop_box(c.width, c.height, c.rect, c.viewport), c.want) << c.what;
  }
}

TEST(CaptureScale, Table) {
  struct Case {
    std::uint32_t w, h, max_edge;
    PixelSize want;
  };
  // For 1001 x 333 to 100, the short side would be 333 * 100 / 1001 ≈ 33.3, so 33. Fitting into
  // 100 x 33 takes the smaller factor 33 / 333, so the width is 1001 * 33 / 333 ≈ 99.2, hence 99.
  // The last row checks that sizes at the top of uint32 do not overflow.
  const Case cases[] = {
      {1000, 400, 500, {500, 200}},  // the documented example
      {500, 200, 500, {500, 200}},   // fits: unchanged
      {300, 900, 1000, {300, 900}},  // fits: unchanged
      {2880, 1800, 1600, {1600, 1000}},
      {1000, 400, 0, {1, 1}},      // maxEdge 0: one pixel
      {3, 1000, 10, {1, 10}},      // the short side never drops below 1
      {1001, 333, 100, {99, 33}},  // fitted in the 100 x 33 box
      {4294967295u, 1, 4294967294u, {4294967294u, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_scaled_size(c.w, c.h, c.max_edge), c.want) << c.w << "x" << c.h << " to " << c.max_edge;
  }
}

TEST(CaptureQuality, ClampedIntoJpegRange) {
  // Quality arrives as a uint8, so 255 is the largest request; 0 rises to 1 and anything over 100
  // falls to 100, the libjpeg quality range.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {50, 50}, {90, 90}, {100, 100}, {101, 100}, {255, 100}};
  for (const auto& [requested, want] : cases)
    EXPECT_EQ(capture_jpeg_quality(static_cast<std::uint8_t>(requested)), want) << requested;
}

// A frame of known colour: four blocks side by side, each `block` pixels wide.
RgbaImage blocks(std::uint32_t block, std::uint32_t height) {
  static const std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {240, 240, 240}};
  RgbaImage img{block * 4, height, {}};
  // Row-major RGBA with no padding: width * height * 4 bytes, computed in size_t so large frames
  // do not wrap in uint32.
  img.pixels.resize(std::size_t{img.width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
      // x / block picks block 0..3, so the frame is exactly four blocks wide.
      const auto* c = colours[x / block];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return img;
}

// A busy test picture: gradients, a checkerboard and hard edges, kept within
// 40 .. 215 so that no ringing reaches the clamps (pixman wraps an undershoot
// below 0 to 255, which would say nothing about the filter).
RgbaImage busy(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, {}};
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      // Red is a diagonal ramp: (x*5 + y*3) % 176 spans 0..175, so the channel stays within
      // 40..215.
      p[0] = static_cast<std::uint8_t>(40 + (x * 5 + y * 3) % 176);
      // Green alternates 40 / 215 in 7 x 9 cells, giving hard edges along both axes.
      p[1] = ((x / 7 + y / 9) % 2) ? 215 : 40;
      p[2] = x < w / 2 ? 40 : 215;
      p[3] = 255;
    }
  return img;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reads the header for the size, then decompresses into tightly packed RGB (pitch 0 means width *
// 3). Failures are EXPECTs, so the calling test goes on and its own size checks report the
// mismatch.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space), 0);
  d.rgb.resize(std::size_t(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

TEST(CaptureToJpeg, CropsScalesAndKeepsTheColours) {
  // 4 blocks of 200 px on a 800 x 300 frame of a page 400 CSS px wide (s = 2):
  // the rect takes the middle two blocks; maxEdge 200 halves them.
  const RgbaImage frame = blocks(200, 300);
  // The 800 x 300 frame at viewport 400 gives s = 2, so the rect maps to x 200..599 and y 0..299:
  // the green and blue blocks, 400 x 300. maxEdge 200 turns that into 200 x 150.
  const auto jpeg = capture_to_jpeg(frame, {100, 0, 200, 150}, 400, 200, 90);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  ASSERT_GE(jpeg->size(), 3u);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  const Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 200);
  ASSERT_EQ(d.height, 150);
  auto at = [&](int x, int y) { return d.rgb.data() + (std::size_t(y) * d.width + x) * 3; };
  const std::uint8_t green[3] = {30, 200, 40}, blue[3] = {20, 40, 210};
  for (int c = 0; c < 3; ++c) {
    // x = 40 and x = 160 lie 60 pixels from the green/blue boundary at x = 100, away from
    // resampling ringing and JPEG block bleeding.
    EXPECT_NEAR(at(40, 75)[c], green[c], 8) << c;
    EXPECT_NEAR(at(160, 75)[c], blue[c], 8) << c;
  }
}

TEST(CaptureToJpeg, MaxEdgeZeroGivesOnePixel) {
  // blocks(50, 40) is a 200 x 40 frame; maxEdge 0 must still give a decodable 1 x 1 JPEG.
  const auto jpeg = capture_to_jpeg(blocks(50, 40), {0, 0, 200, 40}, 200, 0, 80);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 1);
  EXPECT_EQ(d.height, 1);
}

TEST(CaptureToJpeg, QualityIsClampedBeforeEncoding) {
  const RgbaImage frame = busy(64, 48);
  auto at = [&](std::uint8_t q) {
    // maxEdge 1000 exceeds 64 x 48, so nothing is resized and only quality differs between calls.
    // value_or turns a failure into an empty vector so the comparisons still run.
    auto j = capture_to_jpeg(frame, {0, 0, 64, 48}, 64, 1000, q);
    EXPECT_TRUE(j.has_value());
    return j.value_or(std::vector<std::uint8_t>{});
  };
  // Byte-for-byte equality shows the clamp happens before encoding; the last two checks show the
  // quality reaches the encoder at all.
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(101), at(100));
  EXPECT_EQ(at(255), at(100));
  EXPECT_NE(at(1), at(100));
  EXPECT_LT(at(1).size(), at(100).size());
}

TEST(CaptureToJpeg, EmptyFrameIsAnErrorNotACrash) {
  // A default RgbaImage has no pixels. Only the error's prefix is checked, so the text after it
  // may vary.
  const auto jpeg = capture_to_jpeg(RgbaImage{}, {0, 0, 10, 10}, 10, 10, 90);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_TRUE(jpeg.error().starts_with("截图解码失败：")) << jpeg.error();
}

TEST(Lanczos3, FlatColourStaysFlatUpToTheEdges) {
  // 37 x 23 to 11 x 5 uses non-integer ratios. An exact flat result in every pixel, borders
  // included, shows the weights sum to one wherever the taps land.
  RgbaImage img{37, 23, {}};
  for (std::size_t i = 0; i < std::size_t{37} * 23; ++i) img.pixels.insert(img.pixels.end(), {200, 17, 99, 255});
  const RgbaImage out = resize_lanczos3(img, 11, 5);
  ASSERT_EQ(out.width, 11u);
  ASSERT_EQ(out.height, 5u);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    EXPECT_EQ(out.pixels[i], 200);
    EXPECT_EQ(out.pixels[i + 1], 17);
    EXPECT_EQ(out.pixels[i + 2], 99);
    EXPECT_EQ(out.pixels[i + 3], 255);
  }
}

#ifdef VDESK_HAVE_PIXMAN
// pixman's separable convolution with a Lanczos3 sampling kernel, repeated
// edges: the same resampling, computed independently (in 2-D, fixed point).
RgbaImage pixman_lanczos3(const RgbaImage& src, std::uint32_t w, std::uint32_t h) {
  // pixman_image_create_bits takes a non-const pointer and works on that memory, so the source is
  // copied into a buffer that outlives the image s.
  std::vector<std::uint8_t> in = src.pixels;
  // PIXMAN_a8b8g8r8 stores R, G, B, A in byte order on little-endian hosts, matching RgbaImage's
  // layout.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(src.width), int(src.height),
                                               reinterpret_cast<std::uint32_t*>(in.data()), int(src.width * 4));
  const double sx = double(src.width) / w, sy = double(src.height) / h;
  pixman_transform_t t;
  // The transform maps destination to source coordinates, so its scale is source / destination:
  // 100 -> 50 gives 2.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(s, &t);
  int n = 0;
  // Impulse reconstruction with Lanczos3 sampling at the same factors, with 8 subsample bits per
  // axis.
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 8, 8);
  pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
  free(params);
  // PAD repeats border pixels for taps outside the source.
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
  RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(w), int(h),
                                               reinterpret_cast<std::uint32_t*>(out.pixels.data()), int(w * 4));
  pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, int(w), int(h));
  pixman_image_unref(d);
  pixman_image_unref(s);
  return out;
}

TEST(Lanczos3, MatchesPixmansLanczos3) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // The cases cover downscaling in both axes, in one axis only (64 x 64 -> 7 x 64, 33 x 90 -> 33 x
  // 17), and non-integer ratios.
  const Case cases[] = {{100, 40, 50, 20}, {288, 180, 160, 100}, {97, 61, 40, 25}, {64, 64, 7, 64}, {33, 90, 33, 17}};
  for (const auto& c : cases) {
    const RgbaImage src = busy(c.sw, c.sh);
    const RgbaImage ours = resize_lanczos3(src, c.dw, c.dh);
    const RgbaImage ref = pixman_lanczos3(src, c.dw, c.dh);
    ASSERT_EQ(ours.pixels.size(), ref.pixels.size());
    int worst = 0;
    double sum = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
      const int diff = std::abs(int(ours.pixels[i]) - int(ref.pixels[i]));
      worst = std::max(worst, diff);
      sum += diff;
    }
    // pixman works in fixed point, so up to 2 levels of difference per byte are allowed, and under
    // 0.5 on average.
    EXPECT_LE(worst, 2) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_LT(sum / ours.pixels.size(), 0.5) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}
#endif

}  // namespace
}  // namespace vdesk::gui
