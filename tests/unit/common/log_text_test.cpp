#include <gtest/gtest.h>

#include <string>

#include "common/log_text.h"
#include "common/text.h"
#include "fakes/hostile_text.h"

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
      // The rest of the format class: invisible operators, the deprecated
      // format controls, soft hyphen, the Mongolian vowel separator, the
      // annotation marks, the Arabic and other number signs, the tags.
      {"a\u2060\u2061\u2062\u2063\u2064b", "a\\u2060\\u2061\\u2062\\u2063\\u2064b"},
      {"\u206A\u206B\u206C\u206D\u206E\u206F", "\\u206a\\u206b\\u206c\\u206d\\u206e\\u206f"},
      {"pass\u00ADword \u180E", "pass\\u00adword \\u180e"},
      {"\uFFF9\uFFFA\uFFFB", "\\ufff9\\ufffa\\ufffb"},
      {"\u0600\u0605\u06DD\u070F\u0890\u0891\u08E2", "\\u0600\\u0605\\u06dd\\u070f\\u0890\\u0891\\u08e2"},
      {"\U000110BD\U000110CD\U00013430\U0001343F\U0001BCA0\U0001BCA3\U0001D173\U0001D17A",
       "\\U000110bd\\U000110cd\\U00013430\\U0001343f\\U0001bca0\\U0001bca3\\U0001d173\\U0001d17a"},
      {"flag\U000E0001\U000E0020\U000E0041\U000E007F", "flag\\U000e0001\\U000e0020\\U000e0041\\U000e007f"},
      // Fillers that show as blank space.
      {"\u034F\u115F\u1160\u3164\uFFA0", "\\u034f\\u115f\\u1160\\u3164\\uffa0"},
      // Their neighbours are ordinary text.
      {"\u200A\u2010\u2027\u202F\u2065\u2070\uFEFE\uFFF8\uFFFC\u00AC\u00AE\u034E\u0350\u3163\u3165\uFFA1",
       "\u200A\u2010\u2027\u202F\u2065\u2070\uFEFE\uFFF8\uFFFC\u00AC\u00AE\u034E\u0350\u3163\u3165\uFFA1"},
      {"\U000E0000\U000E0002\U000E0080\U0001D172\U0001D17B", "\U000E0000\U000E0002\U000E0080\U0001D172\U0001D17B"},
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
  for (char32_t cp = 0xe0000; cp < 0xe1000; ++cp) append_utf8(every, cp);  // the tags
  for (int b = 0x80; b < 0x100; ++b) every += static_cast<char>(b);        // lone bytes
  for (std::size_t at = 0; at < every.size(); at += 64) {
    const std::string out = escape_log_text(std::string_view(every).substr(at, 64));
    ASSERT_TRUE(is_valid_utf8(out)) << at;
    for (std::size_t i = 0; i < out.size();) {
      const Utf8Step step = decode_utf8_at(out, i);
      EXPECT_FALSE(fakes::is_raw_hazard(step.cp)) << "U+" << std::hex << static_cast<unsigned>(step.cp) << " at " << at;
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

// The same form in an error text, left for the log to escape once: the
// secrets go, the rest stays as it was, cut at whole characters.
TEST(LogText, AddressesInErrorTextsLoseTheirSecretsOnly) {
  struct Case {
    std::string in, out;
  };
  const std::string long_path = "http://host/" + std::string(300, 'p');
  const std::string a187 = "http://host/" + std::string(187, 'a');  // 199 bytes
  const Case cases[] = {
      {"http://alice:PW@host:8080/pkg?token=SECRET#frag", "http://***@host:8080/pkg"},
      {"http://host/p\x01kg x\\y?token=SECRET", "http://host/p\x01kg x\\y"},
      {"http://host/\xff\xfe", "http://host/\xff\xfe"},
      {long_path + "?token=SECRET", long_path.substr(0, 200) + "...(312 bytes)"},
      {a187 + "\xe4\xb8\xad", a187 + "...(202 bytes)"},  // no half character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_error_text(c.in), c.out) << c.in;
  // Escaped once where it is logged, as loggable_url gives it.
  const std::string hostile =
      "https://u:p@evil\n.example/\xe2\x80\xae"
      "fdp.exe?t=1";
  EXPECT_EQ(escape_log_text(url_for_error_text(hostile)), loggable_url(hostile));
}

}  // namespace
}  // namespace vdesk
