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
    const auto now = platform::read_file(log, platform::kAnyFileSize).value();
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
