#include <gtest/gtest.h>

#include <limits>

#include "common/json.h"
#include "common/text.h"

namespace vdesk {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x80", R},
      {"\xC0\xAF", R + R},          // overlong lead: each byte alone
      {"\xE0\x80\xAF", R + R + R},  // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},  // surrogate range
      {"\xE2\x82", R},              // truncated 3-byte sequence: one
      {"\xF0\x9F\x98", R},          // truncated 4-byte sequence: one
      {"\xF0\x9F\x98x", R + "x"},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"a\xFF"
       "b",
       "a" + R + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, Utf16RoundTripAndSurrogates) {
  EXPECT_EQ(utf8_to_utf16("a中\U0001F600"), std::u16string(u"a中\U0001F600"));
  EXPECT_EQ(utf16_to_utf8(u"a中\U0001F600"), "a中\U0001F600");
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  EXPECT_EQ(utf16_to_utf8(lone_high), std::nullopt);
  EXPECT_EQ(utf16_lossy(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), std::nullopt);
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode("\u3000\u00A0 a b\t\u2029"), "a b");
  EXPECT_EQ(trim_unicode("\u200B"), "\u200B");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode(" \n"), "");
}

TEST(Text, Utf8PrefixEndsBetweenCharacters) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"报告", 5, "报"}, {"报告", 3, "报"},
      {"报告", 2, ""},   {"a😀", 4, "a"},    {"a😀", 5, "a😀"},  {"é", 1, ""},      {"", 0, ""},
  };
  for (const auto& [in, most, want] : cases) EXPECT_EQ(utf8_prefix(in, most), want) << in << " " << most;
}

TEST(Text, BoundedDecimal) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto plus = LeadingPlus::allowed;
  struct Case {
    const char* text;
    std::uint64_t max;
    LeadingPlus sign;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 65535, {}, 0},
      {"65535", 65535, {}, 65535},
      {"65536", 65535, {}, std::nullopt},
      {"0000000000000000000019630", 65535, {}, 19630},  // leading zeros past any width
      {"255", 255, plus, 255},
      {"256", 255, plus, std::nullopt},
      {"18446744073709551615", kMax64, {}, kMax64},
      {"18446744073709551616", kMax64, {}, std::nullopt},  // does not fit 64 bits
      {"99999999999999999999999", 65535, plus, std::nullopt},
      {"+8080", 65535, plus, 8080},
      {"+8080", 65535, {}, std::nullopt},
      {"+", 65535, plus, std::nullopt},
      {"++1", 65535, plus, std::nullopt},
      {"+-1", 65535, plus, std::nullopt},
      {"-1", 65535, plus, std::nullopt},
      {"-0", 65535, {}, std::nullopt},
      {"", 65535, plus, std::nullopt},
      {" 1", 65535, plus, std::nullopt},
      {"1 ", 65535, plus, std::nullopt},
      {"8o", 65535, plus, std::nullopt},
      {"0x10", 65535, {}, std::nullopt},
      {"\xD9\xA1", 65535, {}, std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max, c.sign), c.want) << c.text;
}

TEST(Json, StrictReading) {
  auto v = json::parse(R"({"a":1,"b":-2,"c":1.0,"d":18446744073709551615,"e":[null,true,"x"],"a":3})");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->members.size(), 6u);
  EXPECT_EQ(v->members[0].second.kind, json::Value::Kind::Unsigned);
  EXPECT_EQ(v->members[1].second.kind, json::Value::Kind::Negative);
  EXPECT_EQ(v->members[2].second.kind, json::Value::Kind::Float);
  EXPECT_EQ(v->members[3].second.unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(json::find_unique(*v, "a").error(), "duplicate field `a`");
  EXPECT_EQ((*json::find_unique(*v, "b"))->signed_value, -2);
  EXPECT_EQ(*json::find_unique(*v, "zz"), nullptr);

  for (std::string_view bad : {"", "\xEF\xBB\xBF{}", "{} {}", "{\"secret-token\":}", "[1,]", "\"\xFF\""}) {
    const auto r = json::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(json::parse(" {} \r\n\t").has_value());
  EXPECT_EQ(json::parse(std::string_view("{}\0junk", 7)).error(), "invalid JSON at byte 2");
  EXPECT_EQ(json::parse("-0")->kind, json::Value::Kind::Float);  // no integer of either class
  EXPECT_EQ(json::parse("0")->kind, json::Value::Kind::Unsigned);
  EXPECT_FALSE(json::parse(std::string(10000, '[') + std::string(10000, ']')).has_value());
}

TEST(Json, ExactWriting) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{1500.0, "1500.0"},
                        {0.0, "0.0"},
                        {-0.0, "-0.0"},
                        {0.1, "0.1"},
                        {-2.5, "-2.5"},
                        {100000.0, "100000.0"},
                        {1e20, "100000000000000000000.0"},
                        {1e21, "1e21"},
                        {1.5e22, "1.5e22"},
                        {0.0001, "0.0001"},
                        {1e-6, "0.000001"},
                        {1.5e-7, "1.5e-7"},
                        {123.456, "123.456"},
                        {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value), c.text);
  EXPECT_EQ(json::quote("\"\\/\b\f\n\r\t\x1F\x7F中"), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\x7F中\"");
  EXPECT_EQ(json::ObjectWriter().integer("b", -1).string("a", "x").null("c").finish(), R"({"b":-1,"a":"x","c":null})");
}

}  // namespace
}  // namespace vdesk
