// The window's log lines as the program writes them: into the deployment's
// "desktop.log" and on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app.h"
#include "desktop/paths.h"
#include "fake_shell.h"
#include "fakes/captured_stderr.h"
#include "fakes/fakes.h"
#include "fakes/hostile_text.h"
#include "gui/page_commands.h"

namespace gui_tests {
namespace {

namespace fs = std::filesystem;

struct Written {
  std::string log;      // what desktop.log got
  std::string console;  // what standard error got
};

// `act` with the window's log hooks installed, a fresh desktop.log and
// standard error captured.
Written written_by(const char* name, const std::function<void(shell::ShellConfig&, FakeApp&)>& act) {
  const auto code = desktop::resolve_deployment();
  EXPECT_TRUE(code) << code.error();
  if (!code) return {};
  const fs::path log = desktop::install_root(*code) / "logs" / "desktop.log";
  std::error_code ignored;
  fs::remove(log, ignored);

  shell::ShellConfig config;
  config.log = append_window_log;
  gui::install_window_hooks(config);
  FakeApp app;
  const fs::path captured = fakes::scratch(name) / "stderr.txt";
  {
    fakes::CapturedStderr stderr_file(captured);
    act(config, app);
  }
  return {fakes::slurp(log), fakes::slurp(captured)};
}

// A refused link whose address holds a password, a token and characters that
// would forge or reorder the line: none of it reaches the log or the console.
TEST(WindowLog, AnAddressIsLoggedWithoutItsSecretsAndEscaped) {
  const Written out = written_by("window-log", [](shell::ShellConfig& config, FakeApp& app) {
    config.on_outside_link(app, nullptr,
                           {shell::OutsideLink::Kind::new_window,
                            "ftp://alice:SECRETPW@example.invalid/x\xE2\x80\xAE\nfake-line?token=SECRETTOKEN#f"});
  });
  const std::string line = "link not opened: ftp://***@example.invalid/x\\u202e\\nfake-line: 仅支持 http/https 链接\n";
  EXPECT_TRUE(out.log.ends_with(" " + line)) << out.log;
  EXPECT_EQ(out.log.find('\n'), out.log.size() - 1) << out.log;
  EXPECT_EQ(out.console, "Varnimoth desktop: " + line);
  for (const std::string& text : {out.log, out.console}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
  }
}

// The reason a window of outside pages did not load comes from the engine and
// can carry an address: the log and the console get it escaped and cut.
TEST(WindowLog, ALinkWindowsLoadFailureIsLoggedEscaped) {
  const Written out = written_by("window-log-refused", [](shell::ShellConfig& config, FakeApp& app) {
    config.on_link_refused(app, nullptr, "https://example.invalid/page", fakes::hostile_text());
  });
  // "link not opened: <address>: <reason>" behind a time stamp or the prefix.
  const std::size_t most = 64 + fakes::kEscapedTextMost;
  EXPECT_TRUE(fakes::escaped_and_cut(out.log, most));
  EXPECT_TRUE(fakes::escaped_and_cut(out.console, most));
}

}  // namespace
}  // namespace gui_tests
