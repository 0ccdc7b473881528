/*
 * Computes keyed SipHash over a byte string in one template: C and D set the compression and
 * finalization round counts, and Wide selects the 128-bit variant, which tweaks the state and runs
 * a second finalization for the high word. The public functions only pick those parameters.
 */
#include "varnimoth/app_context/siphash.h"

#include <bit>
#include <cstddef>

namespace varnimoth::app_context {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  std::uint64_t folded() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  // Little-endian; with n under 8 the high bytes stay zero.
  for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return word;
}

template <int C, int D, bool Wide>
SipHash128 siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if constexpr (Wide) s.v1 ^= 0xee;

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  const auto absorb = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) absorb(load_le(p + i, 8));
  // The last block holds the 0 to 7 leftover bytes and the length's low byte on top, so empty
  // input still absorbs one block and a 9-byte input ends with one byte plus 9<<56.
  absorb(load_le(p + whole, n - whole) | (static_cast<std::uint64_t>(n) << 56));

  s.v2 ^= Wide ? 0xee : 0xff;
  for (int i = 0; i < D; ++i) s.round();
  // Without Wide, high stays 0.
  SipHash128 out{s.folded(), 0};
  if constexpr (Wide) {
    s.v1 ^= 0xdd;
    for (int i = 0; i < D; ++i) s.round();
    out.high = s.folded();
  }
  return out;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<1, 3, true>(k0, k1, data);
}

SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<2, 4, true>(k0, k1, data);
}

std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<2, 4, false>(k0, k1, data).low;
}

}  // namespace varnimoth::app_context
