#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "varnimoth/app_context/siphash.h"

using namespace varnimoth::app_context;

namespace {

// Key bytes 00..0f and message bytes 00, 01, ... as in the published vectors.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string message(int len) {
  std::string m;
  for (int i = 0; i < len; ++i) m += static_cast<char>(i);
  return m;
}

// The output as the algorithm's byte string, in hexadecimal.
std::string hex_bytes(std::uint64_t w) {
  std::string out;
  char buf[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>((w >> (8 * i)) & 0xff));
    out += buf;
  }
  return out;
}
std::string hex_bytes(const SipHash128& h) { return hex_bytes(h.low) + hex_bytes(h.high); }

}  // namespace

TEST(SipHash, PublishedVectors) {
  // SipHash-2-4 vectors of the reference implementation (64- and 128-bit
  // outputs); length 15 is the worked example of the paper.
  struct Vector {
    int len;
    const char* sip64;
    const char* sip128;
  };
  const Vector vectors[] = {
      {0, "310E0EDD47DB6F72", "A3817F04BA25A8E66DF67214C7550293"},
      {1, "FD67DC93C539F874", "DA87C1D86B99AF44347659119B22FC45"},
      {7, "37D1018BF50002AB", "A1F1EBBED8DBC153C0B84AA61FF08239"},
      {8, "6224939A79F5F593", "3B62A9BA6258F5610F83E264F31497B4"},
      {9, "B0E4A90BDF82009E", "264499060AD9BAABC47F8B02BB6D71ED"},
      {15, "E545BE4961CA29A1", "5493E99933B0A8117E08EC0F97CFC3D9"},
      {16, "DB9BC2577FCC2A3F", "6EE2A4CA67B054BBFD3315BF85230577"},
      {63, "724506EB4C328A95", "5150D1772F50834A503E069A973FBD7C"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(hex_bytes(siphash24_64(kK0, kK1, message(v.len))), v.sip64) << v.len;
    EXPECT_EQ(hex_bytes(siphash24_128(kK0, kK1, message(v.len))), v.sip128) << v.len;
  }
  EXPECT_EQ(siphash24_64(kK0, kK1, message(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeVariantWith128BitOutput) {
  // Computed with OpenSSL's SipHash (c-rounds 1, d-rounds 3, size 16).
  struct Vector {
    int len;
    const char* sip128;
  };
  const Vector vectors[] = {
      {0, "E77EBCB22788A5BEFD62DB6ADD303001"},  {1, "FC6F370460D3EDA85E0573CC2B2FF063"},
      {7, "1084B923F2AAE0C3A62F2EC80848AB77"},  {8, "AA12FEE1D5E3DAB4724F16AB35F9C799"},
      {9, "81DDB8042CF33994F4720E0094137C42"},  {15, "C17E5505B2BD526C2921CDEC1E7E0109"},
      {16, "D0A8D95715518EEBB513B0F83D9E1793"}, {63, "4C5800E34EFE426F079F6B0AA75260AD"},
  };
  for (const auto& v : vectors) EXPECT_EQ(hex_bytes(siphash13_128(kK0, kK1, message(v.len))), v.sip128) << v.len;
}
