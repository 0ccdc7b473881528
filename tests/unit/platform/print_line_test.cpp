// The program's own lines on standard error: one prefix, and outside texts
// in them escaped as in the log.
#include <gtest/gtest.h>

#include <string>

#include "common/log_text.h"
#include "fakes/captured_stderr.h"
#include "fakes/test_support.h"
#include "platform/stderr_line.h"

namespace vdesk::platform {
namespace {

// What `print` wrote, read back from standard error.
template <class Print>
std::string printed(const std::string& name, Print print) {
  const auto file = fakes::scratch("print-line/" + name) / "stderr.txt";
  {
    fakes::CapturedStderr captured(file);
    print();
  }
  return fakes::slurp(file);
}

TEST(PrintLine, OutsideTextsAreEscapedAndTheLineIsOne) {
  const std::string long_text(600, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string line;  // after the prefix, without the line end
  } cases[] = {
      {"plain", "failed to spawn daemon: no such file", "failed to spawn daemon: no such file"},
      {"a forged line", "bad\r\nVarnimoth desktop: install result=ok", "bad\\r\\nVarnimoth desktop: install result=ok"},
      {"a terminal escape", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"a backslash", "C:\\Users\\x", "C:\\\\Users\\\\x"},
      {"a right-to-left override",
       "id-\xE2\x80\xAE"
       "gpj.exe",
       "id-\\u202egpj.exe"},
      {"invalid UTF-8 and Chinese", "\xff 跳过开机自启注册", "\\xff 跳过开机自启注册"},
      {"cut at the most", long_text, long_text.substr(0, kLogTextMost) + std::string(kLogCutMark) + "(600 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.name, [&] { print_line(c.text); }), "Varnimoth desktop: " + c.line + "\n");
  }
}

// A line made for the log has its outside texts escaped already: escaped
// again, the console would show it other than the log does.
TEST(PrintLine, ALogLineIsWrittenAsTheLogHoldsIt) {
  const std::string line = "link not opened: ftp://***@example.invalid/x\\u202e\\nfake-line";
  EXPECT_EQ(printed("log-line", [&] { print_log_line(line); }), "Varnimoth desktop: " + line + "\n");
}

}  // namespace
}  // namespace vdesk::platform
