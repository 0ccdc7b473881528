#include "varnimoth/app_context/default_icon.h"

#include <array>

namespace varnimoth::app_context {
namespace {

constexpr std::uint32_t kSide = kDefaultIconSize;
using Pixels = std::array<std::uint8_t, kSide * kSide * 4>;

constexpr void put(Pixels& px, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                   std::uint8_t a) {
  const std::uint32_t at = (y * kSide + x) * 4;
  px[at] = r;
  px[at + 1] = g;
  px[at + 2] = b;
  px[at + 3] = a;
}

constexpr Pixels draw() {
  Pixels px{};
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) put(px, x, y, 255, 255, 255, 255);

  // Two strokes five pixels wide over rows 5 to 26, each moving three columns
  // inwards every five rows until they meet: 186 pixels, centred both ways.
  for (std::uint32_t i = 0; i < 22; ++i) {
    const std::uint32_t left = 3 + i * 3 / 5;
    for (std::uint32_t x = left; x < left + 5 && x < kSide / 2; ++x) {
      put(px, x, 5 + i, 82, 146, 229, 255);
      put(px, kSide - 1 - x, 5 + i, 82, 146, 229, 255);
    }
  }

  // Softened corners: the corner pixel, its two neighbours along the top or
  // bottom row, and the edge pixel of the third row from that corner.
  constexpr std::uint32_t last = kSide - 1;
  for (const std::uint32_t y : {0u, last}) {
    for (const std::uint32_t x : {0u, last}) {
      const std::uint32_t inward = x == 0 ? 1 : last - 1;
      const std::uint32_t inward2 = x == 0 ? 2 : last - 2;
      put(px, x, y, 255, 255, 255, 176);
      put(px, inward, y, 255, 255, 255, 253);
      put(px, inward2, y, 255, 255, 255, 254);
      put(px, x, y == 0 ? 2 : last - 2, 255, 255, 255, 254);
    }
  }
  return px;
}

constexpr Pixels kPixels = draw();

}  // namespace

IconImage default_window_icon() { return {kPixels.data(), kSide, kSide}; }

}  // namespace varnimoth::app_context
