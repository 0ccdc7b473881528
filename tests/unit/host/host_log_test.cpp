#include <gtest/gtest.h>

#include <regex>

#include "fakes/fakes.h"
#include "host/host_log.h"
#include "platform/files.h"

namespace vdesk::host {
namespace {

TEST(HostLog, LineFormat) {
  EXPECT_EQ(format_log_line({2026, 3, 7, 9, 5, 2}, "host-stop reason=quit-marker"),
            "2026-03-07 09:05:02 host-stop reason=quit-marker\n");
  EXPECT_EQ(format_log_line({2026, 12, 31, 23, 59, 59}, "a\nb"), "2026-12-31 23:59:59 a\nb\n");
}

TEST(HostLog, EscapesControlCharactersOfOutsideTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain key=value 中文", "plain key=value 中文"},
      {"x\nfake-line result=ok", "x\\nfake-line result=ok"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"next\xc2\x85line", "next\\x85line"},  // U+0085 NEL
      {"\xc2\xa0kept", "\xc2\xa0kept"},       // U+00A0 is no control
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_text(in), out);
}

TEST(HostLog, WritesCreatesAndRotates) {
  const auto root = fakes::scratch("host_log");
  const auto log = root / "logs" / "desktop.log";
  const auto old = root / "logs" / "desktop.log.1";

  host_log(root, "first result=ok");  // no logs folder yet
  auto text = platform::read_file(log).value();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first result=ok\n)"))) << text;

  host_log(root, "two\nlines");
  text = platform::read_file(log).value();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d two\nlines\n$)"))) << text;

  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{kLogRotateBytes - 1, false}, Case{kLogRotateBytes, true}}) {
    SCOPED_TRACE(c.size);
    ASSERT_FALSE(platform::write_file(old, "previous generation"));
    ASSERT_FALSE(platform::write_file(log, std::string(c.size, 'x')));
    host_log(root, "next");
    const auto now = platform::read_file(log).value();
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(old), c.size);  // the old .1 is replaced
      EXPECT_TRUE(now.ends_with(" next\n"));
      EXPECT_LT(now.size(), 40u);
    } else {
      EXPECT_EQ(platform::read_file(old).value(), "previous generation");
      EXPECT_EQ(now.size(), c.size + 20 + 5);
    }
  }
}

TEST(HostLog, UnwritableRootOnlyEchoes) {
  // The install root is a file: neither the folder nor the log can be made.
  const auto dir = fakes::scratch("host_log_unwritable");
  ASSERT_FALSE(platform::write_file(dir / "root", "a file"));
  host_log(dir / "root", "still fine");
  EXPECT_EQ(platform::read_file(dir / "root").value(), "a file");
}

}  // namespace
}  // namespace vdesk::host
