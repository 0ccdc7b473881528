// The verified upgrade with the fake connector as the installed and the
// candidate build (its runs held in this process, its --version and inspect
// run as the fake program), the fake platform server for the order's package
// and the reports, the fake schtasks for the task. A fake clock keeps the
// health gate's minutes short.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "connector/tasks.h"
#include "desktop/paths.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_launcher.h"
#include "fakes/fakes.h"
#include "fakes/server/fake_platform_server.h"
#include "host/running_build.h"
#include "host/upgrade.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOld = "20261101000000-0000000000aa";
constexpr const char* kNew = "20261201000000-0000000000bb";

bool has_staging(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with(".varnimoth-upgrade-")) return true;
  return false;
}

struct Rig {
  fakes::FakeClock clock;
  fakes::FakeLauncher launcher{clock};
  fakes::FakePlatformServer server;
  HostPaths paths;
  WorkerSlot slot;
  varnimoth::protocol::DaemonConfig config;
  std::string old_bytes;
  std::optional<HostSession> session;

  explicit Rig(const std::string& name) {
    clock.set_real_pause(5ms);
    const auto dir = fakes::scratch("upgrade-" + name);
    paths.install_root = dir / "install";
    paths.data_root = fs::path(platform::get_env("USERPROFILE").value()) / ".varnimoth-prod";
    fs::create_directories(paths.data_root);
    fs::remove(paths.data_root / "daemon.runtime.json");
    paths.daemon_exe = paths.install_root / "varnimoth.exe";
    paths.daemon_exe_backup = paths.install_root / "varnimoth.exe.bak";
    paths.task_xml_backup = paths.install_root / "varnimoth-task.xml.bak";
    paths.config_path = paths.data_root / "daemon.json";
    fakes::install_fake_schtasks(dir / "tasks");
    // A marker another test of this program left would cut the gates short.
    fs::remove(desktop::quit_marker_path());
    fakes::make_connector(paths.install_root, {{"buildId", kOld}});
    old_bytes = fakes::slurp(paths.daemon_exe);
    slot = WorkerSlot{nullptr, paths.daemon_exe, paths.install_root / "logs" / "daemon.log", launcher.launcher()};
    config = {server.origin(), "secret-token", 7};
    HostTimings timings;
    timings.gate_probe_interval = 1000ms;
    // A candidate's queries start a real process, which a loaded machine can
    // start slowly; their limits are judged on their own below.
    timings.version_limit = 60s;
    timings.inspect_limit = 60s;
    session.emplace(HostSession::open(timings, clock.clock()).value());
    EXPECT_TRUE(start_worker(slot).has_value());
    EXPECT_TRUE(ready(kOld));
  }
  // Waits in real time until the connector answers ready with this build.
  bool ready(const char* build_id) {
    return fakes::eventually(
        [&] {
          auto probed = probe_running_build(*session, paths.data_root);
          return probed && *probed == std::optional<std::string>(build_id);
        },
        30s);
  }
  ~Rig() { (void)stop_worker(slot); }

  // A candidate's bytes, built beside the install root and served by the server.
  std::string candidate(const json& config) {
    const auto exe = fakes::make_connector(paths.install_root.parent_path() / "candidate", config);
    return fakes::slurp(exe);
  }
  varnimoth::protocol::InstallPlan order(const std::string& bytes, fakes::PackageMode mode = fakes::PackageMode::Whole,
                                         std::string sha = {}) {
    server.serve_package("/pkg/varnimoth.exe", {bytes, mode});
    return {kNew, "/pkg/varnimoth.exe", server.origin() + "/pkg/varnimoth.exe",
            sha.empty() ? fakes::sha256_hex(bytes) : sha};
  }
  json last_report() {
    const auto reports = server.requests_to(fakes::kSyncPath);
    return reports.empty() ? json() : json::parse(reports.back().body, nullptr, false);
  }
  std::string desktop_log() { return fakes::slurp(paths.install_root / "logs" / "desktop.log"); }
};

TEST(Upgrade, OrderedBuildInstalledBehindTheGate) {
  Rig rig("ok");
  const auto bytes = rig.candidate({{"buildId", kNew}});
  const auto result = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), bytes);
  EXPECT_FALSE(fs::exists(rig.paths.daemon_exe_backup));
  EXPECT_FALSE(fs::exists(rig.paths.task_xml_backup));
  EXPECT_FALSE(has_staging(rig.paths.install_root));
  EXPECT_EQ(probe_running_build(*rig.session, rig.paths.data_root).value(), std::optional<std::string>(kNew));
  const auto log = rig.desktop_log();
  EXPECT_NE(log.find(std::string("host-sync action=install target=") + kNew + " installed=" + kOld), std::string::npos);
  EXPECT_NE(log.find(std::string("install result=ok origin=desktop/sync build=") + kNew), std::string::npos) << log;
  EXPECT_EQ(rig.last_report(), json({{"installedBuildId", kNew}, {"status", "ok"}}));
  // The candidate's task was registered.
  EXPECT_TRUE(connector::query_task("Varnimoth Daemon prod").value().has_value());
}

TEST(Upgrade, CandidatesRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    json config;
    fakes::PackageMode mode;
    bool wrong_sha;
    std::string error_start;
  };
  const Case cases[] = {
      {"404", {{"buildId", kNew}}, fakes::PackageMode::NotFound, false, "download failed: HTTP 404"},
      {"changed bytes", {{"buildId", kNew}}, fakes::PackageMode::WrongBytes, false, "checksum mismatch: expected "},
      {"wrong checksum", {{"buildId", kNew}}, fakes::PackageMode::Whole, true, "checksum mismatch: expected "},
      {"version",
       {{"buildId", kNew}, {"version", {{"stdout", "20990101000000-0000000000cc\n"}}}},
       fakes::PackageMode::Whole,
       false,
       std::string("candidate --version 20990101000000-0000000000cc does not match target ") + kNew},
      {"inspect",
       {{"buildId", kNew},
        {"inspect",
         {{"stdout",
           R"({"buildId":"20990101000000-0000000000cc","service":{"kind":"scheduled-task","name":"t","path":"\\t","content":"x"}})"}}}},
       fakes::PackageMode::Whole,
       false,
       std::string("candidate inspect buildId 20990101000000-0000000000cc does not match target ") + kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.name);
    const auto* running = rig.slot.held.get();
    const auto bytes = rig.candidate(c.config);
    const auto result = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config,
                                              rig.order(bytes, c.mode, c.wrong_sha ? std::string(64, 'a') : ""), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text.starts_with(c.error_start)) << result.error().text;
    EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), rig.old_bytes);
    ASSERT_TRUE(rig.slot.held);
    EXPECT_EQ(rig.slot.held.get(), running);  // never stopped
    EXPECT_FALSE(fs::exists(rig.paths.daemon_exe_backup));
    EXPECT_FALSE(has_staging(rig.paths.install_root));
    EXPECT_NE(rig.desktop_log().find("installed=unknown"), std::string::npos);
    EXPECT_EQ(rig.last_report(),
              json({{"installedBuildId", kOld}, {"status", "failed"}, {"lastError", result.error().text}}));
  }
}

// A candidate's queries keep the session's limits (a test's host gives a
// loaded machine room; the product keeps the connector's 5 s and 10 s).
TEST(Upgrade, CandidateQueriesKeepTheSessionsLimits) {
  EXPECT_EQ(HostTimings{}.version_limit, 5s);
  EXPECT_EQ(HostTimings{}.inspect_limit, 10s);
  struct Case {
    const char* query;
    json config;
  };
  const Case cases[] = {{"version", {{"buildId", kNew}, {"version", {{"delayMs", 20000}}}}},
                        {"inspect", {{"buildId", kNew}, {"inspect", {{"delayMs", 20000}}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Rig rig(std::string("limits-") + c.query);
    HostTimings timings = rig.session->timings();
    timings.version_limit = 1s;
    timings.inspect_limit = 1s;
    rig.session.emplace(HostSession::open(timings, rig.clock.clock()).value());
    const auto result =
        install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(rig.candidate(c.config)), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text.ends_with(" timed out after 1s")) << result.error().text;
    EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), rig.old_bytes);
  }
}

TEST(Upgrade, FailingGateRestoresOldBuildAndTask) {
  Rig rig("gate");
  // An older task is registered; the candidate's definition differs, so it is backed up and restored.
  const std::string old_task =
      "<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
      "<Actions><Exec><Command>C:\\old\\varnimoth-desktop.exe</Command></Exec></Actions></Task>";
  ASSERT_TRUE(connector::register_task_xml("Varnimoth Daemon prod", old_task).has_value());
  const auto before = connector::query_task_xml("Varnimoth Daemon prod").value().value();
  // The build to restore answers a few seconds after its start, as a real one does.
  rig.old_bytes = fakes::slurp(fakes::make_connector(
      rig.paths.install_root, {{"buildId", kOld}, {"run", {{"mode", "slow"}, {"readyAfterMs", 3000}}}}));

  const auto bytes = rig.candidate({{"buildId", kNew}, {"run", {{"mode", "503"}}}});
  const auto result = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_FALSE(result.has_value());
  const std::string error = std::string("health gate failed for buildId ") + kNew;
  EXPECT_EQ(result.error().text, error);
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), rig.old_bytes);
  EXPECT_FALSE(fs::exists(rig.paths.daemon_exe_backup));
  EXPECT_FALSE(fs::exists(rig.paths.task_xml_backup));
  EXPECT_FALSE(has_staging(rig.paths.install_root));
  EXPECT_EQ(connector::query_task_xml("Varnimoth Daemon prod").value().value(), before);
  EXPECT_TRUE(rig.ready(kOld));
  // Logged once the old build is back, naming it.
  EXPECT_NE(rig.desktop_log().find(std::string("install result=rollback origin=desktop/sync build=") + kNew +
                                   " error=" + error + " restored=" + kOld + "\n"),
            std::string::npos)
      << rig.desktop_log();
  // The report names the restored build: asked once it answers, not at its start.
  EXPECT_EQ(rig.last_report(), json({{"installedBuildId", kOld}, {"status", "failed"}, {"lastError", error}}));
}

TEST(Upgrade, EarlyFailureOnlyLogsAndReportsWhenAsked) {
  Rig rig("early");
  const auto before = rig.server.requests_to(fakes::kSyncPath).size();
  EXPECT_EQ(fail_upgrade_early(*rig.session, rig.config, rig.paths, "package", "b1", "stop daemon failed: x", false),
            "stop daemon failed: x");
  EXPECT_EQ(rig.server.requests_to(fakes::kSyncPath).size(), before);
  EXPECT_NE(rig.desktop_log().find("install result=rollback origin=package build=b1 error=stop daemon failed: x"),
            std::string::npos);
  // A missing executable cannot be backed up: nothing replaced, failure reported.
  rig.paths.daemon_exe_backup = rig.paths.install_root / "no-such-folder" / "varnimoth.exe.bak";
  UpgradeRequest request{rig.paths.install_root / "absent.exe", kNew, 0, 0, "package", std::nullopt, true};
  const auto result = apply_daemon_upgrade(*rig.session, rig.paths, rig.slot, rig.config, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("create .bak failed: ")) << result.error().text;
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), rig.old_bytes);
  EXPECT_EQ(rig.last_report().value("status", ""), "failed");
}

// A backup kept by an earlier start whose rollback could not copy it back
// stays the last good connector: an order is refused before anything is
// downloaded or stopped.
TEST(Upgrade, KeptBackupIsNeverOverwritten) {
  Rig rig("kept_backup");
  ASSERT_FALSE(platform::write_file(rig.paths.daemon_exe_backup, "last good build"));
  const auto bytes = rig.candidate({{"buildId", kNew}});
  const auto result = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "create .bak failed: a backup from an earlier rollback is still in place");
  EXPECT_TRUE(rig.server.requests_to("/pkg/varnimoth.exe").empty()) << "the package was downloaded first";
  EXPECT_FALSE(has_staging(rig.paths.install_root));
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe_backup), "last good build");
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), rig.old_bytes);
  ASSERT_TRUE(rig.slot.held);
  EXPECT_FALSE(rig.slot.held->exit_code());  // the running build was left alone
  EXPECT_EQ(rig.last_report().value("status", ""), "failed");
}

// A kept backup with the installed connector's very bytes protects nothing:
// it goes, and the order is carried out.
TEST(Upgrade, BackupIdenticalToTheInstalledBuildIsCleared) {
  Rig rig("identical_backup");
  ASSERT_FALSE(platform::write_file(rig.paths.daemon_exe_backup, rig.old_bytes));
  const auto bytes = rig.candidate({{"buildId", kNew}});
  const auto result = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), bytes);
  EXPECT_FALSE(fs::exists(rig.paths.daemon_exe_backup));
  EXPECT_EQ(rig.last_report(), json({{"installedBuildId", kNew}, {"status", "ok"}}));
}

// The swap of an ordered build and of the packaged one goes through the one
// replace path: the new file's data flushed before it takes the connector's
// name, the folder after; a flush that fails leaves the old build in place.
TEST(Upgrade, TheSwappedBuildIsOnTheDiskBeforeItTakesTheConnectorsName) {
  Rig rig("flushed_swap");
  std::vector<std::string> steps;
  const auto& system = platform::system_replace_steps();
  const platform::ReplaceSteps recorded{
      [&](const fs::path& file) {
        steps.push_back("flush " + fakes::utf8(file.filename()));
        return system.flush_file(file);
      },
      [&](const fs::path& from, const fs::path& to) {
        steps.push_back("rename " + fakes::utf8(from.filename()) + " " + fakes::utf8(to.filename()));
        return platform::replace_file(from, to);
      },
      [&](const fs::path& folder) {
        steps.push_back("flush folder " + fakes::utf8(folder));
        return system.flush_folder(folder);
      }};
  rig.session->set_replace_steps(recorded);
  const auto swapped = [&](const std::string& file) {
    return std::vector<std::string>{"flush " + file, "rename " + file + " varnimoth.exe",
                                    "flush folder " + fakes::utf8(rig.paths.install_root)};
  };

  const auto bytes = rig.candidate({{"buildId", kNew}});
  const auto ordered = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().text;
  EXPECT_EQ(steps, swapped("varnimoth-windows-x64.exe"));
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), bytes);

  // The packaged build, staged beside the connector as the refresh stages it.
  steps.clear();
  const auto staged = rig.paths.install_root / ".varnimoth-package-test";
  ASSERT_TRUE(platform::atomic_copy(
                  fakes::make_connector(rig.paths.install_root.parent_path() / "packaged", {{"buildId", kOld}}), staged)
                  .has_value());
  const UpgradeRequest package{staged, kOld, 5000, 20000, "package", std::nullopt, false};
  const auto refreshed = apply_daemon_upgrade(*rig.session, rig.paths, rig.slot, rig.config, package);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text;
  EXPECT_EQ(steps, swapped(".varnimoth-package-test"));

  // A flush that fails: no rename, and the build that ran before runs again.
  steps.clear();
  const auto running = fakes::slurp(rig.paths.daemon_exe);
  auto failing = recorded;
  failing.flush_file = [&](const fs::path& file) {
    steps.push_back("flush " + fakes::utf8(file.filename()));
    return std::make_error_code(std::errc::io_error);
  };
  rig.session->set_replace_steps(failing);
  const auto failed = install_ordered_build(*rig.session, rig.paths, rig.slot, rig.config, rig.order(bytes), kOld);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("replace " + platform::path_text(rig.paths.daemon_exe) + " failed: "))
      << failed.error().text;
  EXPECT_EQ(steps, std::vector<std::string>{"flush varnimoth-windows-x64.exe"});
  EXPECT_EQ(fakes::slurp(rig.paths.daemon_exe), running);
  EXPECT_FALSE(has_staging(rig.paths.install_root));
}

}  // namespace
}  // namespace vdesk::host
