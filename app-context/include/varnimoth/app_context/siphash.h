// SipHash (Aumasson and Bernstein). The index uses SipHash-1-3 with its
// 128-bit output; SipHash-2-4 is here because its published test vectors
// check the rounds and the finalisation that both variants share.
#pragma once
#include <cstdint>
#include <string_view>

namespace varnimoth::app_context {

// The 128-bit output as the two 64-bit words the algorithm produces, first
// word (bytes 0-7 of the output, little-endian) in `low`.
struct SipHash128 {
  std::uint64_t low;
  std::uint64_t high;

  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// k0 and k1 are the key's first and second 64-bit words (key bytes 0-7 and
// 8-15, little-endian).
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace varnimoth::app_context
