/*
 * Runs installer_startup_step over a table of argument lists, checking the exit code it returns
 * and which configured hook, if any, it calls with the version argument.
 */
#include <gtest/gtest.h>

#include "update/installer.h"

namespace vdesk::update {
namespace {

TEST(InstallerStartup, HookArgumentsAndVersions) {
  std::vector<std::string> ran;
  InstallerStartup cfg;
  cfg.after_install = [&](const std::string& v) { ran.push_back("install " + v); };
  cfg.after_update = [&](const std::string& v) { ran.push_back("update " + v); };
  cfg.before_uninstall = [&](const std::string& v) { ran.push_back("uninstall " + v); };

  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::vector<std::string> ran;
  };
  // Flags match regardless of case; a flag with an unknown hook name or an invalid version (a
  // leading zero included) still gives exit 0 but runs no hook, while a missing version or no flag
  // gives nullopt.
  const Case cases[] = {
      {{"p", "--varnimoth-after-install", "1.2.3"}, 0, {"install 1.2.3"}},
      {{"p", "--VARNIMOTH-After-Update", "0.1.0-beta.1+build.5"}, 0, {"update 0.1.0-beta.1+build.5"}},
      {{"p", "--varnimoth-before-uninstall", "2.0.0"}, 0, {"uninstall 2.0.0"}},
      {{"p", "--varnimoth-obsolete", "2.0.0"}, 0, {}},
      {{"p", "--varnimoth-after-install", "not-a-version"}, 0, {}},
      {{"p", "--varnimoth-after-install", "01.2.3"}, 0, {}},
      {{"p", "--varnimoth-after-install"}, std::nullopt, {}},
      {{"p", "status", "1.2.3"}, std::nullopt, {}},
      {{"p"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Every hook lambda appends to this one vector, so it is emptied before each case to compare
    // only that case's calls.
    ran.clear();
    EXPECT_EQ(installer_startup_step(c.args, cfg), c.exit);
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace vdesk::update
