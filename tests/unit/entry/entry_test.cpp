#include <gtest/gtest.h>

#include "app.h"
#include "desktop/installer.h"

namespace vdesk {
namespace {

TEST(StatusRecord, KeyOrderEscapingAndProbeMs) {
  connector::DaemonStatusProbe empty;
  EXPECT_EQ(format_status_record(empty, 1500.0),
            "{\"configured\":false,\"health\":false,\"instanceId\":null,\"message\":\"\",\"probeMs\":1500.0,"
            "\"runtimePresent\":false}\n");

  connector::DaemonStatusProbe live;
  live.configured = true;
  live.status_ok = true;
  live.process_running = true;
  live.instance_id = "i-1";
  live.detail = "{\"ok\":true,\"note\":\"a\\b\"}\n\x01\t中";
  EXPECT_EQ(format_status_record(live, 0.25),
            "{\"configured\":true,\"health\":true,\"instanceId\":\"i-1\","
            "\"message\":\"{\\\"ok\\\":true,\\\"note\\\":\\\"a\\\\b\\\"}\\n\\u0001\\t中\","
            "\"probeMs\":0.25,\"runtimePresent\":true}\n");
}

TEST(InstallerStartup, HookArgumentsAndVersions) {
  std::vector<std::string> ran;
  desktop::InstallerStartup cfg;
  cfg.after_install = [&](const std::string& v) { ran.push_back("install " + v); };
  cfg.after_update = [&](const std::string& v) { ran.push_back("update " + v); };
  cfg.before_uninstall = [&](const std::string& v) { ran.push_back("uninstall " + v); };

  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::vector<std::string> ran;
  };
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
    ran.clear();
    EXPECT_EQ(desktop::installer_startup_step(c.args, cfg), c.exit);
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace vdesk
