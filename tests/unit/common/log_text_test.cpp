#include <gtest/gtest.h>

#include <string>

#include "common/log_text.h"
#include "common/text.h"

namespace vdesk {
namespace {

TEST(LogText, EscapesWhatCouldForgeOrHideText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain key=value 中文 \U0001F600", "plain key=value 中文 \U0001F600"},
      {"x\nfake-line result=ok", "x\\nfake-line result=ok"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      // A text that spells an escape is told apart from a real one.
      {"\\x1b[2J", "\\\\x1b[2J"},
      {"C:\\dir\\n", "C:\\\\dir\\\\n"},
      {"next\xc2\x85line \xc2\x9b", "next\\u0085line \\u009b"},  // C1: NEL, CSI
      {"\xc2\xa0kept", "\xc2\xa0kept"},                          // U+00A0 is no control
      // Bidirectional controls: the override that reverses what follows, the
      // embeddings, isolates and marks.
      {"build-\u202Etxt.exe", "build-\\u202etxt.exe"},
      {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069 \u061C",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u061c"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"\u200B\u200C\u200D\u200E\u200F\uFEFF", "\\u200b\\u200c\\u200d\\u200e\\u200f\\ufeff"},
      // Their neighbours are ordinary text.
      {"\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE", "\u200A\u2010\u2027\u202F\u2065\u206A\uFEFE"},
      // Invalid UTF-8: each byte of each maximal invalid part.
      {"a\xff"
       "b",
       "a\\xffb"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xe2\x80x", "\\xe2\\x80x"},  // a bidi control cut short
      {"end\xc3", "end\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
}

// Whatever comes in, what goes out holds no control character, no invisible
// one and no invalid UTF-8.
TEST(LogText, NothingUnsafeLeavesTheEscape) {
  std::string every;
  for (char32_t cp = 0; cp < 0x30000; ++cp)
    if (cp < 0xd800 || cp > 0xdfff) append_utf8(every, cp);
  for (int b = 0x80; b < 0x100; ++b) every += static_cast<char>(b);  // lone bytes
  for (std::size_t at = 0; at < every.size(); at += 64) {
    const std::string out = escape_log_text(std::string_view(every).substr(at, 64));
    ASSERT_TRUE(is_valid_utf8(out)) << at;
    for (std::size_t i = 0; i < out.size();) {
      const Utf8Step step = decode_utf8_at(out, i);
      const char32_t cp = step.cp;
      EXPECT_FALSE(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x61c || (cp >= 0x200b && cp <= 0x200f) ||
                   (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff)
          << "U+" << std::hex << static_cast<unsigned>(cp) << " at " << at;
      i += step.len;
    }
  }
}

TEST(LogText, LongTextsAreCutWithAMark) {
  struct Case {
    std::string in, out;
  };
  const std::string a511(511, 'a'), a512(512, 'a');
  const Case cases[] = {
      {a512, a512},
      {a512 + "b", a512 + "\\...(513 bytes)"},
      {std::string(5000, '7'), std::string(512, '7') + "\\...(5000 bytes)"},
      // Cut before a whole character or escape, never inside one.
      {a511 + "中", a511 + "\\...(514 bytes)"},
      {a511 + "\x01", a511 + "\\...(512 bytes)"},
      {std::string(510, 'a') + "\n", std::string(510, 'a') + "\\n"},
      {std::string(1000, '\\'), std::string(512, '\\') + "\\...(1000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in.size();
  // A text cannot end in something that passes for the mark: its own
  // backslashes are doubled.
  const std::string forged = escape_log_text("x\\...(9 bytes)");
  EXPECT_EQ(forged, "x\\\\...(9 bytes)");
}

TEST(LogText, AddressesLoseUserInformationQueryAndFragment) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ftp://alice:SECRETPW@example.invalid/x", "ftp://***@example.invalid/x"},
      {"http://alice:SECRETPW2@localhost:18080/file/404.bin", "http://***@localhost:18080/file/404.bin"},
      {"https://example.com/a?token=abc#frag", "https://example.com/a"},
      {"https://example.com/#/route?x=1", "https://example.com/"},
      {"https://a:b@c@host:8080/p@q", "https://***@host:8080/p@q"},
      {"HTTPS://user@host", "HTTPS://***@host"},
      {"https://host/users/@alice", "https://host/users/@alice"},
      {"https://host", "https://host"},
      // Read the widest way: without slashes, with backslashes, scheme-relative.
      {"https:user:pw@host/", "https:***@host/"},
      {"http:\\\\user:pw@host\\x@y", "http:\\\\\\\\***@y"},
      {"//user:pw@host/p", "//***@host/p"},
      {"user:pw@host", "user:***@host"},
      {"mailto:alice@example.com", "mailto:***@example.com"},
      // What the query or fragment holds is gone before anything else is read.
      {"https://host?x@y/z", "https://host"},
      {"https://host#@evil.example/pkg", "https://host"},
      // Escaped like any outside text.
      {"https://evil\n.example/\u202Efdp.exe", "https://evil\\n.example/\\u202efdp.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.in), c.out) << c.in;
  const std::string data = "data:text/html," + std::string(5000, 'x');
  EXPECT_EQ(loggable_url(data), data.substr(0, 200) + "\\...(5015 bytes)");
  const std::string long_secret = "https://user:" + std::string(400, 'p') + "@host/";
  EXPECT_EQ(loggable_url(long_secret), "https://***@host/");
}

}  // namespace
}  // namespace vdesk
