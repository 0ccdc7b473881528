// Capture image work on a HiDPI frame (2880 x 1800 RGBA, the page 1440 CSS px
// wide, the whole view selected) down to maxEdge 1600 at quality 90: our crop,
// Lanczos3 and JPEG against pixman's Lanczos3 scaling plus TurboJPEG encoding
// of the same frame, measured in the same run.
#include <pixman.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gui/capture_image.h"

using namespace vdesk::gui;
using Clock = std::chrono::steady_clock;

namespace {

// Smallest timing; main runs at least one round, so v is not empty.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

RgbaImage frame(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      // Red alternates between 240 and 30 over 40 by 24 pixel cells: x = 40, y = 0 gives a cell
      // sum of 1, odd, so 240; green ramps with x and blue with y.
      p[0] = static_cast<std::uint8_t>((x / 40 + y / 24) % 2 ? 240 : 30);
      p[1] = static_cast<std::uint8_t>(x * 255 / w);
      p[2] = static_cast<std::uint8_t>(y * 255 / h);
      p[3] = 255;
    }
  return img;
}

// pixman reads the source through a pointer it does not write through; the
// frame is not copied for it, as ours is not.
std::size_t reference(const RgbaImage& src, std::uint32_t w, std::uint32_t h) {
  auto* in = const_cast<std::uint8_t*>(src.pixels.data());
  // PIXMAN_a8b8g8r8 puts red in the word's low byte, which on a little-endian machine matches the
  // frame's R, G, B, A byte order.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(src.width), int(src.height),
                                               reinterpret_cast<std::uint32_t*>(in), int(src.width * 4));
  // The transform maps output coordinates to source ones, so the scale is source over output: for
  // a 1600 pixel wide output, 2880 / 1600 = 1.8.
  const double sx = double(src.width) / w, sy = double(src.height) / h;
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(s, &t);
  int n = 0;
  // Impulse reconstruction with a Lanczos3 sampling kernel, 4 subsample bits per axis; the
  // returned array of n fixed-point values is released with free once it is set.
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
  pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
  free(params);
  // Kernel taps past the border read the edge pixels rather than transparent ones.
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8b8g8r8, int(w), int(h),
                                               reinterpret_cast<std::uint32_t*>(out.data()), int(w * 4));
  pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, int(w), int(h));
  pixman_image_unref(d);
  pixman_image_unref(s);

  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 lets TurboJPEG derive w * 4 from the pixel format; only the encoded size is kept.
  tjCompress2(tj, out.data(), int(w), 0, int(h), TJPF_RGBA, &jpeg, &size, TJSAMP_420, 90, 0);
  tjFree(jpeg);
  tjDestroy(tj);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, even for a non-numeric argument; five by default.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const RgbaImage img = frame(2880, 1800);
  // The reference is given the size that capture_scaled_size derives for this frame and maxEdge
  // 1600.
  const PixelSize size = capture_scaled_size(2880, 1800, 1600);
  std::vector<double> ours, theirs;
  std::size_t ours_bytes = 0, ref_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto jpeg = capture_to_jpeg(img, {0, 0, 1440, 900}, 1440, 1600, 90);
    auto t1 = Clock::now();
    if (!jpeg) {
      std::fprintf(stderr, "bench_capture: %s\n", jpeg.error().c_str());
      return 1;
    }
    ours_bytes = jpeg->size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t0 = Clock::now();
    ref_bytes = reference(img, size.width, size.height);
    t1 = Clock::now();
    theirs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("bench_capture: 2880x1800 RGBA -> %ux%u JPEG q90 (%zu bytes; reference %zu bytes)\n", size.width,
              size.height, ours_bytes, ref_bytes);
  std::printf("  best of %d rounds: crop + Lanczos3 + JPEG %.1f ms, pixman Lanczos3 + TurboJPEG %.1f ms\n", rounds,
              best(ours), best(theirs));
  // Both sides use their fastest round; a ratio below 1 means the capture path was faster.
  std::printf("  ratio (ours / reference): %.3f (goal: at most 1.0)\n", best(ours) / best(theirs));
  return 0;
}
