// supervise-daemon as a real process (the shrunk-timings build of the same
// entry) with the fake connector and the fake platform server.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fakes.h"
#include "fakes/server/fake_platform_server.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBuild = "20261101000000-0000000000aa";

struct HostRig {
  fakes::FakePlatformServer server;
  fakes::ScopedEnv deployment{"VARNIMOTH_ENV", "prod"};
  fs::path install_root;
  fs::path data_root;
  fs::path calls;
  std::optional<fakes::ScopedEnv> call_log;

  explicit HostRig(const std::string& name) {
    const auto dir = fakes::scratch("supervise-" + name);
    install_root = fs::path(platform::get_env("LOCALAPPDATA").value()) / "Varnimoth-prod";
    data_root = fs::path(platform::get_env("USERPROFILE").value()) / ".varnimoth-prod";
    fs::remove_all(install_root);
    fs::remove_all(data_root);
    fs::create_directories(install_root);
    fs::create_directories(data_root);
    calls = dir / "calls.jsonl";
    call_log.emplace("VARNIMOTH_FAKE_LOG", fakes::utf8(calls));
    fakes::install_fake_schtasks(dir / "tasks");
  }
  void write_config() {
    const json config = {{"serverUrl", server.origin()}, {"computerId", 7},
                         {"computerToken", "7." + std::string(43, 'A')}};
    ASSERT_FALSE(platform::write_file(data_root / "daemon-config.json", config.dump()));
  }
  void connector(const json& run) { fakes::make_connector(install_root, {{"buildId", kBuild}, {"run", run}}); }
  std::string log() { return platform::read_file(install_root / "logs" / "desktop.log").value_or(""); }
  int daemon_runs() {
    int n = 0;
    for (const auto& line : fakes::read_json_lines(calls))
      if (line.is_object() && line["args"].size() >= 2 && line["args"][1] == "run") ++n;
    return n;
  }
  platform::CapturedRun run_host() {
    platform::CaptureOptions options;
    options.timeout = 120s;
    auto run = platform::run_with_deadline(fakes::fake_program("varnimoth-desktop-shrunk.exe"), {"supervise-daemon"},
                                           options);
    EXPECT_TRUE(run.has_value());
    return run.value_or(platform::CapturedRun{999, "", ""});
  }
};

TEST(Supervise, EndsAtOnceOnQuitMarkerOrWithoutConfig) {
  {
    HostRig rig("quit");
    rig.write_config();
    rig.connector({});
    fs::create_directory(rig.install_root / ".quit");  // a folder counts too
    const auto run = rig.run_host();
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_NE(rig.log().find("host-stop reason=quit-marker-at-startup"), std::string::npos);
    EXPECT_EQ(rig.daemon_runs(), 0);
  }
  {
    HostRig rig("no-config");
    rig.connector({});
    fs::create_directory(rig.install_root / ".varnimoth-upgrade-old");
    const auto run = rig.run_host();
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_NE(rig.log().find("connection config unavailable: read "), std::string::npos) << rig.log();
    EXPECT_TRUE(fs::exists(rig.install_root / ".varnimoth-upgrade-old"));
    EXPECT_EQ(rig.daemon_runs(), 0);
  }
}

TEST(Supervise, ConnectorExitCodes) {
  HostRig rig("exit");
  rig.write_config();
  fs::create_directory(rig.install_root / ".varnimoth-upgrade-old");
  // Exit 0 ends the host.
  rig.connector({{"mode", "exit"}, {"exitCode", 0}, {"exitAfterMs", 200}});
  auto run = rig.run_host();
  EXPECT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_NE(rig.log().find("host-stop reason=daemon-exit code=0"), std::string::npos) << rig.log();
  EXPECT_FALSE(fs::exists(rig.install_root / ".varnimoth-upgrade-old"));

  // Exit 3 is restarted until the quit marker appears.
  rig.connector({{"mode", "exit"}, {"exitCode", 3}, {"exitAfterMs", 200}});
  auto host = platform::start_piped(fakes::fake_program("varnimoth-desktop-shrunk.exe"), {"supervise-daemon"});
  ASSERT_TRUE(host.has_value()) << host.error();
  host->input.close();
  const bool restarted = fakes::eventually([&] { return rig.daemon_runs() >= 3; }, 60s);
  ASSERT_TRUE(platform::write_file(rig.install_root / ".quit", "") == std::error_code());
  const auto code = host->process.wait();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(code.value_or(999), 0u);
  EXPECT_NE(rig.log().find("host-stop reason=quit-marker"), std::string::npos) << rig.log();
}

}  // namespace
}  // namespace vdesk::host
