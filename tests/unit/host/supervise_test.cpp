// supervise-daemon with the fake connector, the fake platform server and the
// fake schtasks: start-up, the loop, install orders and the start-up
// maintenance. The loop's decisions are checked in this process with a fake
// clock at the real timings; a few runs of the real program prove the wiring.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/tasks.h"
#include "fakes/fakes.h"
#include "fakes/server/fake_platform_server.h"
#include "host/host_log.h"
#include "host/host_loop.h"
#include "host_rig.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/keep_awake.h"
#include "platform/keep_awake_testing.h"
#include "platform/sha256.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vdesk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace rigging;

constexpr const char* kKeepAwakeOnOff = "keep-awake requests: 80000001 80000000\n";
constexpr const char* kRolledBack = "previous upgrade did not become healthy; rolled back";

// The product itself, where it ends before its loop waits on anything.
TEST(Supervise, EndsAtOnceOnQuitMarkerOrWithoutConfig) {
  {
    HostRig rig("quit");
    rig.connector({{"buildId", kOld}});
    fs::create_directory(rig.install_root / ".quit");  // a folder counts too
    const auto run = rig.run_to_end();
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_TRUE(contains(rig.log(), "host-stop reason=quit-marker-at-startup"));
    EXPECT_EQ(rig.daemon_runs(), 0);
    EXPECT_TRUE(rig.reports().empty());
  }
  {
    HostRig rig("quit-no-profile");
    ASSERT_FALSE(platform::write_file(rig.install_root / ".quit", ""));
    fakes::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    const auto run = rig.run_to_end();
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_TRUE(contains(run.error,
                         "Varnimoth desktop: exit reason=quit-marker-at-startup "
                         "(USERPROFILE is required for the Windows host)\n"))
        << run.error;
  }
  {
    HostRig rig("no-config");
    fs::remove(rig.data_root / "daemon-config.json");
    rig.connector({{"buildId", kOld}});
    fs::create_directory(rig.install_root / ".varnimoth-upgrade-old");
    const auto run = rig.run_to_end();
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_TRUE(contains(rig.log(), "connection config unavailable: read ")) << rig.log();
    EXPECT_TRUE(fs::exists(rig.install_root / ".varnimoth-upgrade-old"));
    EXPECT_EQ(rig.daemon_runs(), 0);
  }
}

// A connection config that is no small regular file is refused like an
// unreadable one: the host neither waits for a writer nor reads a device
// without end, and ends at once.
TEST(Supervise, ConfigThatIsNoSmallFileIsUnavailable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"over-limit",
       [](const fs::path& p) {
         const std::string config = R"({"serverUrl":"http://127.0.0.1:9","computerId":7,"computerToken":"x"})";
         ASSERT_FALSE(platform::write_file(p, config + std::string(platform::kSmallFileMost, ' ')));
       },
       "file too large"},
  };
#ifndef _WIN32
  cases.push_back({"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"});
  cases.push_back({"dev-zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig("config-" + c.name);
    rig.connector({{"buildId", kOld}});
    const auto config = rig.data_root / "daemon-config.json";
    fs::remove(config);
    c.make(config);
    RunningHost host;
    // Should it wait on the file after all, the quit marker ends it.
    const bool logged = fakes::eventually([&] { return contains(rig.log(), "connection config unavailable: "); }, 60s);
    rig.quit();
    EXPECT_EQ(host.wait(60s), 0u) << host.errors();
    EXPECT_TRUE(logged) << host.errors();
    const std::string line = "connection config unavailable: " +
                             escape_log_text("read " + platform::path_text(config) + " failed: " + c.why);
    EXPECT_TRUE(contains(rig.log(), line + "\n")) << rig.log();
    EXPECT_EQ(rig.daemon_runs(), 0);
  }
}

TEST(Supervise, ConnectorExitCodes) {
  {
    // Exit 0 ends the host; a host told not to keep the machine awake never asks.
    HostRig rig("exit-0");
    fs::create_directory(rig.install_root / ".varnimoth-upgrade-old");
    ASSERT_FALSE(platform::write_file(rig.install_root / ".varnimoth-upgrade-package-1-2", "x"));
    rig.settings({{"keepAwake", false}});
    rig.connector({{"buildId", kOld}, {"run", {{"mode", "exit"}, {"exitCode", 0}, {"exitAfterMs", 200}}}});
    LoopHost host(rig);
    EXPECT_EQ(host.wait(), 0u) << host.errors();
    EXPECT_TRUE(contains(rig.log(), "host-stop reason=daemon-exit code=0")) << rig.log();
    EXPECT_FALSE(rig.has_staging());
    EXPECT_EQ(rig.daemon_runs(), 1);
    EXPECT_TRUE(host.keep_awake().empty());
  }
  {
    // Any other code: started again after the 5 s pause, until the quit marker.
    HostRig rig("exit-3");
    rig.connector({{"buildId", kOld}, {"run", {{"mode", "exit"}, {"exitCode", 3}, {"exitAfterMs", 200}}}});
    LoopHost host(rig);
    const bool restarted = fakes::eventually([&] { return host.launcher().starts().size() >= 3; }, 30s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u) << host.errors();
    ASSERT_TRUE(restarted);
    // Each run lasts 200 ms and is followed by the pause, nothing else.
    const auto starts = host.launcher().starts();
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 200ms + 5s);
    EXPECT_TRUE(contains(rig.log(), "host-stop reason=quit-marker")) << rig.log();
    // Each exit is in the log, which a host under the task scheduler has alone.
    EXPECT_GE(occurrences(rig.log(), "daemon-exit code=3\n"), 2) << rig.log();
    EXPECT_FALSE(contains(rig.log(), "host-stop reason=daemon-exit")) << rig.log();
    EXPECT_FALSE(contains(host.errors(), "failed to spawn")) << host.errors();
    EXPECT_EQ(host.keep_awake(), (std::vector<std::uint32_t>{platform::kKeepAwakeOn, platform::kKeepAwakeOff}));
  }
}

TEST(Supervise, ConnectorThatCannotStartIsRetriedWithoutHeartbeats) {
  HostRig rig("no-connector");
  LoopHost host(rig);
  const bool retried = fakes::eventually(
      [&] { return occurrences(host.errors(), "Varnimoth desktop: failed to spawn daemon: ") >= 3; }, 30s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u);
  EXPECT_TRUE(retried) << host.errors();
  // Every wait between the attempts is the 5 s pause.
  const auto sleeps = rig.clock.sleeps();
  EXPECT_GE(sleeps.size(), 2u);
  for (const auto d : sleeps) EXPECT_EQ(d, 5s);
  EXPECT_TRUE(rig.reports().empty());
  // The refresh never puts a connector where none is.
  EXPECT_TRUE(contains(rig.log(), "decision=unreadable")) << rig.log();
  EXPECT_FALSE(fs::exists(rig.install_root / "varnimoth.exe"));
}

TEST(Supervise, KeepAwakeSwitchedOnlyWhenTheSettingChanges) {
  HostRig rig("keep-awake");
  rig.connector({{"buildId", kOld}});
  rig.settings({{"keepAwake", true}});
  LoopHost host(rig);
  const auto requests = [&] { return host.keep_awake(); };
  const bool turns = fakes::eventually([&] { return rig.reports().size() >= 3; }, 30s);
  const auto while_on = requests();
  rig.settings({{"keepAwake", false}});
  const bool switched_off = fakes::eventually([&] { return requests().size() >= 2; }, 30s);
  const auto reports = rig.reports().size();
  const bool more_turns = fakes::eventually([&] { return rig.reports().size() >= reports + 2; }, 30s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u);
  EXPECT_TRUE(turns) << "waited for three heartbeats";
  EXPECT_TRUE(switched_off) << "waited for the keep-awake request to be switched off";
  EXPECT_TRUE(more_turns) << "waited for two more heartbeats after the switch";
  EXPECT_EQ(while_on, std::vector<std::uint32_t>{platform::kKeepAwakeOn});
  // Off once at the change; nothing more at the stop.
  EXPECT_EQ(requests(), (std::vector<std::uint32_t>{platform::kKeepAwakeOn, platform::kKeepAwakeOff}));
}

TEST(Supervise, HeartbeatSendsWhatTheProbeFinds) {
  {
    // Not ready yet: reported without a build, one report per 10 s wait on
    // the connector. The config read at start stays in use.
    HostRig rig("heartbeat-not-ready");
    rig.connector({{"buildId", kOld}, {"run", {{"mode", "503"}}}});
    std::mutex mutex;
    std::vector<Clock::time_point> sent;
    rig.server.on_request([&](const fakes::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      if (request.target == fakes::kSyncPath) sent.push_back(rig.clock.now());
    });
    LoopHost host(rig);
    const bool first = fakes::eventually([&] { return !rig.reports().empty(); }, 30s);
    const json moved = {
        {"serverUrl", "http://127.0.0.1:1"}, {"computerId", 8}, {"computerToken", "8." + std::string(43, 'B')}};
    ASSERT_FALSE(platform::write_file(rig.data_root / "daemon-config.json", moved.dump()));
    const auto before = rig.reports().size();
    const bool more = fakes::eventually([&] { return rig.reports().size() >= before + 2; }, 30s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    ASSERT_TRUE(first) << "waited for a first heartbeat:\n" << host.errors();
    ASSERT_TRUE(more) << "waited for two more heartbeats:\n" << host.errors();
    for (const auto& r : rig.reports()) EXPECT_EQ(r, json({{"installedBuildId", nullptr}, {"status", "ok"}}));
    std::lock_guard lock(mutex);
    ASSERT_GE(sent.size(), 3u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i] - sent[i - 1], 10s);
  }
  {
    // A runtime state that cannot be read: printed, and nothing is sent.
    HostRig rig("heartbeat-bad-runtime");
    rig.connector({{"buildId", kOld}});
    LoopHost host(rig);
    // Once the connector has written its own state, which would replace this one.
    const bool started = rig.await_ready(kOld);
    ASSERT_FALSE(platform::write_file(rig.data_root / "daemon.runtime.json", "[]"));
    const auto before = rig.reports().size();
    // Each turn prints it once: four prints are three whole turns after the first.
    const bool printed = fakes::eventually(
        [&] { return occurrences(host.errors(), "Varnimoth desktop: runtime state must be an object\n") >= 4; }, 30s);
    const auto after = rig.reports().size();
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    ASSERT_TRUE(started) << host.errors();
    ASSERT_TRUE(printed) << "waited for four turns to print the unreadable runtime state:\n" << host.errors();
    EXPECT_LE(after, before + 1);  // at most one exchange already under way
  }
}

// The whole path as a real process with its own launcher, clock and HTTP:
// heartbeats, an ordered upgrade, the keep-awake requests.
TEST(Supervise, HeartbeatReportsTheRunningBuildAndTheOrderedUpgradeReplacesIt) {
  HostRig rig("upgrade-ok");
  const auto old_bytes = rig.connector({{"buildId", kOld}});
  const auto new_bytes = rig.candidate({{"buildId", kNew}});
  RunningHost host;
  ASSERT_TRUE(rig.await_ready(kOld)) << host.errors();
  rig.order(new_bytes, {});
  const bool done = fakes::eventually(
      [&] {
        return rig.reported({{"installedBuildId", kNew}, {"status", "ok"}});
      },
      60s);
  // A heartbeat of the new build follows the install's own report.
  const bool heartbeat = fakes::eventually(
      [&] {
        const auto all = rig.reports();
        return all.size() >= 3 && all.back() == json({{"installedBuildId", kNew}, {"status", "ok"}});
      },
      30s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u) << host.errors();
  ASSERT_TRUE(done) << "waited for the install's report of the new build:\n" << host.errors();
  EXPECT_TRUE(heartbeat) << "waited for a heartbeat of the new build after the install's report";
  EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), new_bytes);
  EXPECT_FALSE(rig.has_backups());
  EXPECT_FALSE(rig.has_staging());
  const auto log = rig.log();
  EXPECT_TRUE(contains(log, std::string("host-sync action=install target=") + kNew + " installed=" + kOld)) << log;
  EXPECT_TRUE(contains(log, std::string("install result=ok origin=desktop/sync build=") + kNew)) << log;
  EXPECT_TRUE(connector::query_task(kTask).value().has_value());  // the candidate's task
  EXPECT_TRUE(host.errors().ends_with(kKeepAwakeOnOff)) << host.errors();
}

TEST(Supervise, RefusedCandidatesLeaveTheRunningConnectorAlone) {
  struct Case {
    const char* name;
    json candidate;
    fakes::PackageMode mode;
    bool wrong_sha;
    std::string error_start;
    std::chrono::seconds inspect_limit = loop_timings().inspect_limit;
  };
  const std::string other = "20990101000000-0000000000cc";
  const Case cases[] = {
      {"404", {{"buildId", kNew}}, fakes::PackageMode::NotFound, false, "download failed: HTTP 404"},
      {"changed-bytes", {{"buildId", kNew}}, fakes::PackageMode::WrongBytes, false, "checksum mismatch: expected "},
      {"wrong-checksum", {{"buildId", kNew}}, fakes::PackageMode::Whole, true, "checksum mismatch: expected aaaa"},
      {"version",
       {{"buildId", kNew}, {"version", {{"stdout", other + "\n"}}}},
       fakes::PackageMode::Whole,
       false,
       "candidate --version " + other + " does not match target " + kNew},
      {"inspect",
       {{"buildId", kNew},
        {"inspect",
         {{"stdout", R"({"buildId":")" + other +
                         R"(","service":{"kind":"scheduled-task","name":"t","path":"\\t","content":"x"}})"}}}},
       fakes::PackageMode::Whole,
       false,
       "candidate inspect buildId " + other + " does not match target " + kNew},
      // The product's own limit, which a hang meets.
      {"inspect-hangs",
       {{"buildId", kNew}, {"inspect", {{"hang", true}}}},
       fakes::PackageMode::Whole,
       false,
       "",
       HostTimings{}.inspect_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig(std::string("refused-") + c.name);
    const auto old_bytes = rig.connector({{"buildId", kOld}});
    const auto candidate = rig.candidate(c.candidate);
    HostTimings timings = loop_timings();
    timings.inspect_limit = c.inspect_limit;
    LoopHost host(rig, timings);
    ASSERT_TRUE(rig.await_ready(kOld)) << host.errors();
    rig.order(candidate, {.mode = c.mode}, c.wrong_sha ? std::string(64, 'a') : "");
    json failure;
    const bool reported = fakes::eventually(
        [&] {
          for (const auto& r : rig.reports())
            if (r.value("status", "") == "failed") failure = r;
          return !failure.is_null();
        },
        60s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u) << host.errors();
    ASSERT_TRUE(reported) << host.errors();
    const auto error = failure.value("lastError", "");
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_EQ(failure["installedBuildId"], kOld);
    // Escaped as every line with outside text is (a Windows path's backslashes doubled).
    EXPECT_TRUE(contains(host.errors(), "Varnimoth desktop: " + escape_log_text(error) + "\n")) << host.errors();
    EXPECT_EQ(rig.daemon_runs(), 1);  // never stopped
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), old_bytes);
    EXPECT_FALSE(rig.has_backups());
    EXPECT_FALSE(rig.has_staging());
    const auto log = rig.log();
    EXPECT_TRUE(contains(log, std::string("install result=refused origin=desktop/sync build=") + kNew +
                                  " reason=" + escape_log_text(error) + "\n"))
        << log;
    EXPECT_FALSE(contains(log, "install result=ok")) << log;
    EXPECT_FALSE(contains(log, "install result=rollback")) << log;
  }
}

// Install orders whose paths name a second server in ways that URL readers
// disagree on, through the real host: each is refused with its refusal text,
// or its package is fetched from the configured host and port (where there is
// none, so the order ends as not found). The second server hears nothing.
TEST(Supervise, OrderPathsReachOnlyTheConfiguredServer) {
  HostRig rig("order-paths");
  const auto old_bytes = rig.connector({{"buildId", kOld}});
  fakes::FakePlatformServer other(0, "127.0.0.2");
  const std::string port = std::to_string(rig.server.port());
  const std::string here = "127.0.0.1:" + port;
  const std::string there = "127.0.0.2:" + std::to_string(other.port());
  const std::string origin = rig.server.origin();
  const std::string cross = "install path is not same-origin with the Server";
  const std::string not_found = "download failed: HTTP 404";
  struct Case {
    std::string path;
    std::string refusal;                // on standard error, or in the failure report after the GET
    std::optional<std::string> target;  // what the configured server was asked for
  };
  const Case cases[] = {
      {origin + "#@" + there + "/pkg", not_found, "/"},
      {origin + "?@" + there + "/pkg", not_found, "/?@" + there + "/pkg"},
      {origin + "/pkg#@" + there + "/pkg", not_found, "/pkg"},
      {origin + "\\@" + there + "/pkg", cross, std::nullopt},
      {"http://user@" + here + "/pkg", cross, std::nullopt},
      {"http://" + here + "@" + there + "/pkg", cross, std::nullopt},
      {"http://" + here + "%40" + there + "/pkg", cross, std::nullopt},
      {"http://127.0.0.1\t:" + port + "/pkg", cross, std::nullopt},
      {"http://127.0.0.1\n:" + port + "/pkg", cross, std::nullopt},
      {"http://127.0.\n0.1:" + port + "/pkg", cross, std::nullopt},
      {"http://" + there + "/pkg", cross, std::nullopt},
      {"//" + there + "/pkg", not_found, "//" + there + "/pkg"},
      {"pkg/varnimoth.exe", not_found, "/pkg/varnimoth.exe"},
      {"/pkg\r\nHost: " + there, "invalid URL: " + origin + "/pkg\r\nHost: " + there, std::nullopt},
      {"/p\x01kg x?token=SECRET#frag", "invalid URL: " + origin + "/p\x01kg x", std::nullopt},
  };
  const auto order = [&](const Case& c) {
    fakes::SyncAnswer answer;
    answer.body =
        json({{"action", "install"}, {"buildId", kNew}, {"path", c.path}, {"sha256", std::string(64, 'a')}}).dump();
    return answer;
  };
  // Each heartbeat of the running connector takes the next order; the report
  // of a refused order gets nothing to do. One heartbeat after the last order
  // says that the host is done with it.
  std::mutex mutex;
  std::size_t handed_out = 0;
  bool done = false;
  rig.server.on_request([&](const fakes::RecordedRequest& request) {
    if (request.target != fakes::kSyncPath) return;
    const auto report = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex);
    if (report.value("status", "") != "ok" || report.value("installedBuildId", "") != kOld) {
      rig.server.script_sync({fakes::SyncAnswer::none()});
    } else if (handed_out < std::size(cases)) {
      rig.server.script_sync({order(cases[handed_out++])});
    } else {
      done = true;
      rig.server.script_sync({fakes::SyncAnswer::none()});
    }
  });
  RunningHost host;
  const bool finished = fakes::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return done;
      },
      90s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u) << host.errors();
  ASSERT_TRUE(finished) << host.errors();
  EXPECT_TRUE(other.requests().empty()) << other.requests().front().method << " " << other.requests().front().target;

  std::vector<std::string> targets, expected_targets, failures, expected_failures;
  std::size_t crossings = 0;
  for (const auto& c : cases) {
    if (c.target) expected_targets.push_back(*c.target);
    if (c.refusal == cross) {
      ++crossings;
    } else {
      expected_failures.push_back(c.refusal);
    }
  }
  for (const auto& r : rig.server.requests())
    if (r.method == "GET") targets.push_back(r.target);
  for (const auto& r : rig.reports())
    if (r.value("status", "") == "failed") failures.push_back(r.value("lastError", ""));
  EXPECT_EQ(targets, expected_targets);
  EXPECT_EQ(failures, expected_failures);
  EXPECT_EQ(occurrences(host.errors(), "Varnimoth desktop: " + cross + "\n"), static_cast<int>(crossings))
      << host.errors();
  EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), old_bytes);
  // An address in an error text keeps neither query nor fragment, and is
  // escaped once wherever it is written.
  const std::string log = rig.log();
  for (const char* secret : {"SECRET", "frag"}) {
    EXPECT_FALSE(contains(log, secret)) << log;
    EXPECT_FALSE(contains(host.errors(), secret)) << host.errors();
  }
  const std::string refused = "invalid URL: " + origin + "/p\\x01kg x\n";
  EXPECT_TRUE(contains(log, "reason=" + refused)) << log;
  EXPECT_EQ(occurrences(host.errors(), refused), 2) << host.errors();
}

// A build id of the server's with a terminal escape and a line break: escaped
// wherever it is shown, on standard error as in the log.
TEST(Supervise, ServerTextsAreEscapedOnStandardErrorAsInTheLog) {
  HostRig rig("hostile-build-id");
  rig.connector({{"buildId", kOld}});
  const auto bytes = rig.candidate({{"buildId", kNew}});
  const std::string hostile = "\x1b[31m\nfake-line result=ok";
  const std::string escaped = "\\x1b[31m\\nfake-line result=ok";
  rig.server.serve_package("/pkg/varnimoth.exe", {.bytes = bytes});
  LoopHost host(rig);
  ASSERT_TRUE(rig.await_ready(kOld)) << host.errors();
  fakes::SyncAnswer order;
  order.body =
      json({{"action", "install"}, {"buildId", hostile}, {"path", "/pkg/varnimoth.exe"}, {"sha256", sha256_hex(bytes)}})
          .dump();
  rig.server.script_sync({order, fakes::SyncAnswer::none()});
  const bool refused = fakes::eventually(
      [&] {
        for (const auto& r : rig.reports())
          if (r.value("status", "") == "failed") return true;
        return false;
      },
      60s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u);
  ASSERT_TRUE(refused) << host.errors() << rig.log();
  const auto errors = host.errors();
  EXPECT_FALSE(contains(errors, "\x1b")) << errors;
  EXPECT_FALSE(contains(errors, "\nfake-line")) << errors;
  EXPECT_TRUE(contains(errors, std::string("Varnimoth desktop: candidate --version ") + kNew +
                                   " does not match target " + escaped + "\n"))
      << errors;
  const auto log = rig.log();
  EXPECT_FALSE(contains(log, "\x1b")) << log;
  EXPECT_TRUE(contains(log, "install result=refused origin=desktop/sync build=" + escaped + " reason=")) << log;
  // The server gets its own text back unchanged.
  EXPECT_TRUE(
      rig.reported({{"installedBuildId", kOld},
                    {"status", "failed"},
                    {"lastError", std::string("candidate --version ") + kNew + " does not match target " + hostile}}));
}

TEST(Supervise, FailingGateBringsBackTheOldBuildAndItsTask) {
  HostRig rig("gate");
  const std::string old_task =
      "<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
      "<Actions><Exec><Command>C:\\old\\varnimoth-desktop.exe</Command></Exec></Actions></Task>";
  ASSERT_TRUE(connector::register_task_xml(kTask, old_task).has_value());
  const auto task_before = connector::query_task_xml(kTask).value().value();
  const auto old_bytes = rig.connector({{"buildId", kOld}});
  const auto candidate = rig.candidate({{"buildId", kNew}, {"run", {{"mode", "503"}}}});
  LoopHost host(rig);
  ASSERT_TRUE(rig.await_ready(kOld)) << host.errors();
  rig.order(candidate, {});
  const std::string error = std::string("health gate failed for buildId ") + kNew;
  json failure;
  const bool reported = fakes::eventually(
      [&] {
        for (const auto& r : rig.reports())
          if (r.value("status", "") == "failed") failure = r;
        return !failure.is_null();
      },
      60s);
  // The old build runs again and the heartbeats say so.
  const bool back = fakes::eventually(
      [&] {
        return rig.reports().back() == json({{"installedBuildId", kOld}, {"status", "ok"}}) && reported;
      },
      30s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u) << host.errors();
  ASSERT_TRUE(reported) << host.errors();
  EXPECT_EQ(failure.value("lastError", ""), error);
  EXPECT_TRUE(back) << "waited for a heartbeat of the old build after the failure";
  EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), old_bytes);
  EXPECT_EQ(connector::query_task_xml(kTask).value().value(), task_before);
  EXPECT_FALSE(rig.has_backups());
  EXPECT_FALSE(rig.has_staging());
  // The line names the build that runs again.
  EXPECT_TRUE(contains(rig.log(), std::string("install result=rollback origin=desktop/sync build=") + kNew +
                                      " error=" + error + " restored=" + kOld + "\n"))
      << rig.log();
  EXPECT_FALSE(contains(rig.log(), "daemon-exit")) << rig.log();
}

// A new build that ends while the gate waits on it: its exit is in the log
// before the rollback, as the loop logs the exits it sees. A real process,
// which stops answering when it ends.
TEST(Supervise, ConnectorThatEndsDuringTheGateIsLogged) {
  HostRig rig("gate-exit");
  rig.connector({{"buildId", kOld}});
  const auto candidate =
      rig.candidate({{"buildId", kNew}, {"run", {{"mode", "exit"}, {"exitCode", 7}, {"exitAfterMs", 200}}}});
  RunningHost host;
  ASSERT_TRUE(rig.await_ready(kOld)) << host.errors();
  rig.order(candidate, {});
  const bool rolled_back = fakes::eventually([&] { return contains(rig.log(), "install result=rollback"); }, 60s);
  rig.quit();
  EXPECT_EQ(host.wait(), 0u) << host.errors();
  ASSERT_TRUE(rolled_back) << host.errors();
  const auto log = rig.log();
  const auto exit = log.find("daemon-exit code=7\n");
  ASSERT_NE(exit, std::string::npos) << log;
  const auto rollback = log.find(std::string("install result=rollback origin=desktop/sync build=") + kNew +
                                 " error=health gate failed for buildId " + kNew + " restored=" + kOld + "\n");
  ASSERT_NE(rollback, std::string::npos) << log;
  EXPECT_LT(exit, rollback) << log;
  EXPECT_EQ(occurrences(log, "daemon-exit"), 1) << log;
}

// An answer to a heartbeat that cannot be taken as an order is refused in
// the log too, its text escaped; a failed exchange is no refusal.
TEST(Supervise, MalformedOrdersAreRefusedInTheLog) {
  struct Case {
    const char* name;
    fakes::SyncAnswer answer;
    bool refused;
    std::string reason;  // what the refusal line's reason begins with
  };
  const auto answer = [](const json& body) {
    fakes::SyncAnswer a;
    a.body = body.dump();
    return a;
  };
  const Case cases[] = {
      {"bad-sha256",
       answer({{"action", "install"}, {"buildId", kNew}, {"path", "/pkg/varnimoth.exe"}, {"sha256", "abc"}}), true,
       "desktop/sync install action has an invalid sha256\n"},
      {"unknown-action", answer({{"action", "upgr\u202eade\\x1b\n"}}), true,
       "desktop/sync response has an unknown action: upgr\\u202eade\\\\x1b\\n\n"},
      {"not-json", fakes::SyncAnswer::garbage(), true, ""},
      {"http-503", fakes::SyncAnswer::http_status(503), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig(std::string("malformed-") + c.name);
    rig.connector({{"buildId", kOld}});
    rig.server.script_sync({c.answer, fakes::SyncAnswer::none()});
    LoopHost host(rig);
    // The heartbeat after the scripted answer has gone through.
    const bool answered = fakes::eventually([&] { return rig.reports().size() >= 2; }, 60s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u) << host.errors();
    ASSERT_TRUE(answered) << host.errors();
    const auto log = rig.log();
    const std::string refused = "install result=refused origin=desktop/sync build=unknown reason=";
    EXPECT_EQ(occurrences(log, "install result=refused"), c.refused ? 1 : 0) << log;
    if (c.refused) {
      EXPECT_TRUE(contains(log, refused + c.reason)) << log;
    }
    EXPECT_FALSE(contains(log, "\xE2\x80\xAE")) << log;
    EXPECT_EQ(rig.daemon_runs(), 1);
  }
}

// The marker is not looked at while the package downloads; the health gate
// that follows sees it and leaves the upgrade open for the next start.
TEST(Supervise, QuitMarkerDuringAnUpgradeLeavesItOpenAtTheGate) {
  HostRig rig("quit-during-upgrade");
  const auto old_bytes = rig.connector({{"buildId", kOld}});
  const auto new_bytes = rig.candidate({{"buildId", kNew}});
  // The package comes slowly; the marker appears as soon as it is asked for.
  rig.order(new_bytes,
            {.mode = fakes::PackageMode::Drip, .piece_bytes = new_bytes.size() / 10 + 1, .piece_interval = 100ms});
  std::atomic<fakes::FakeClock::time_point> marked{};
  rig.server.on_request([&](const fakes::RecordedRequest& request) {
    if (request.target != "/pkg/varnimoth.exe") return;
    rig.quit();
    marked = rig.clock.now();
  });
  LoopHost host(rig);
  const bool ended = fakes::eventually([&] { return contains(rig.log(), "host-stop"); }, 90s);
  EXPECT_EQ(host.wait(), 0u) << host.errors();
  ASSERT_TRUE(ended) << host.errors();
  // The gate stopped judging at once, not after its 30 s hold.
  EXPECT_LT(rig.clock.now() - marked.load(), 5s);
  const auto log = rig.log();
  const auto left =
      log.find(std::string("install result=left-open origin=desktop/sync build=") + kNew + " reason=quit-marker\n");
  ASSERT_NE(left, std::string::npos) << log;
  EXPECT_GT(log.find("host-stop reason=quit-marker\n"), left) << log;
  EXPECT_FALSE(contains(log, "install result=ok")) << log;
  EXPECT_FALSE(contains(log, "install result=rollback")) << log;
  // As a host that ended in the gate leaves it: the new build, both backups.
  EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), new_bytes);
  EXPECT_EQ(read(rig.install_root / "varnimoth.exe.bak"), old_bytes);
  for (const auto& r : rig.reports()) EXPECT_EQ(r.value("status", ""), "ok") << r;
  EXPECT_FALSE(rig.reported({{"installedBuildId", kNew}, {"status", "ok"}}));
}

TEST(Supervise, OpenUpgradeResolvedAtStart) {
  const std::string task_backup =
      "<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
      "<Actions><Exec><Command>C:\\before\\varnimoth-desktop.exe</Command></Exec></Actions></Task>";
  {
    // The build the upgrade left installed passes the gate: kept, backups dropped.
    HostRig rig("pending-commit");
    const auto installed = rig.connector({{"buildId", kNew}});
    fakes::make_connector(rig.install_root, {{"buildId", kOld}}, "varnimoth.exe.bak");
    ASSERT_FALSE(platform::write_file(rig.install_root / "varnimoth-task.xml.bak", task_backup));
    LoopHost host(rig);
    const bool heartbeat = fakes::eventually(
        [&] {
          return rig.reported({{"installedBuildId", kNew}, {"status", "ok"}});
        },
        60s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    EXPECT_TRUE(heartbeat) << "waited for a heartbeat of the kept build:\n" << host.errors();
    EXPECT_TRUE(contains(host.errors(), "Varnimoth desktop: committed previous upgrade after successful health gate\n"))
        << host.errors();
    EXPECT_TRUE(contains(rig.log(), std::string("pending-upgrade result=committed installed=") + kNew + "\n"))
        << rig.log();
    EXPECT_TRUE(contains(rig.log(), "package-refresh skipped reason=daemon-running")) << rig.log();
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), installed);
    EXPECT_FALSE(rig.has_backups());
    EXPECT_EQ(rig.daemon_runs(), 1);
    for (const auto& r : rig.reports()) EXPECT_EQ(r.value("status", ""), "ok");
  }
  {
    // A host ended before it moved the new build in: the old build is the one
    // kept, and the line says so.
    HostRig rig("pending-commit-old");
    const auto installed = rig.connector({{"buildId", kOld}});
    fakes::make_connector(rig.install_root, {{"buildId", kOld}}, "varnimoth.exe.bak");
    LoopHost host(rig);
    const bool heartbeat = rig.await_ready(kOld);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    EXPECT_TRUE(heartbeat) << host.errors();
    EXPECT_TRUE(contains(rig.log(), std::string("pending-upgrade result=committed installed=") + kOld + "\n"))
        << rig.log();
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), installed);
    EXPECT_FALSE(rig.has_backups());
  }
  {
    // It never becomes ready: the backup and its task come back, reported as failed.
    HostRig rig("pending-rollback");
    rig.connector({{"buildId", kNew}, {"run", {{"mode", "503"}}}});
    // Restored, it answers a few seconds after its start, as a real connector does.
    const auto old_bytes = read(fakes::make_connector(
        rig.install_root, {{"buildId", kOld}, {"run", {{"mode", "slow"}, {"readyAfterMs", 3000}}}},
        "varnimoth.exe.bak"));
    ASSERT_FALSE(platform::write_file(rig.install_root / "varnimoth-task.xml.bak", task_backup));
    LoopHost host(rig);
    const bool reported = fakes::eventually(
        [&] { return !rig.reports().empty() && rig.reports().front().value("lastError", "") == kRolledBack; }, 60s);
    const bool heartbeat = fakes::eventually(
        [&] {
          return rig.reported({{"installedBuildId", kOld}, {"status", "ok"}});
        },
        30s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    ASSERT_TRUE(reported) << "waited for the rollback's report:\n" << host.errors();
    EXPECT_TRUE(heartbeat) << "waited for a heartbeat of the restored build";
    // The report names the restored build, once it answers.
    EXPECT_EQ(rig.reports().front(),
              json({{"installedBuildId", kOld}, {"status", "failed"}, {"lastError", kRolledBack}}));
    EXPECT_TRUE(contains(host.errors(), std::string("Varnimoth desktop: ") + kRolledBack + "\n"));
    EXPECT_TRUE(contains(rig.log(), std::string("pending-upgrade result=rollback installed=") + kOld + "\n"))
        << rig.log();
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), old_bytes);
    ASSERT_TRUE(connector::register_task_xml("as registered", task_backup).has_value());
    EXPECT_EQ(connector::query_task_xml(kTask).value().value_or(""),
              connector::query_task_xml("as registered").value().value_or("-"));
    EXPECT_FALSE(rig.has_backups());
  }
}

TEST(Supervise, FailedRestoreKeepsTheBackupsForTheNextStart) {
  HostRig rig("pending-restore-fails");
  const auto old_bytes = read(fakes::make_connector(rig.install_root, {{"buildId", kOld}}, "varnimoth.exe.bak"));
  // Nothing can be started from, or copied over, a folder in the connector's place.
  fs::create_directories(rig.install_root / "varnimoth.exe" / "blocker");
  {
    LoopHost host(rig);
    const bool reported = fakes::eventually([&] { return !rig.reports().empty(); }, 60s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    ASSERT_TRUE(reported) << host.errors();
    EXPECT_EQ(rig.reports().front(),
              json({{"installedBuildId", nullptr}, {"status", "failed"}, {"lastError", kRolledBack}}));
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe.bak"), old_bytes);
    EXPECT_TRUE(contains(rig.log(), "pending-upgrade result=rollback installed=unknown backups=kept\n")) << rig.log();
    EXPECT_TRUE(contains(rig.log(), "package-refresh skipped reason=pending-backup")) << rig.log();
  }
  // Once the copy back can succeed, the next start restores the old build.
  fs::remove_all(rig.install_root / "varnimoth.exe");
  fs::remove(rig.install_root / ".quit");
  {
    LoopHost host(rig);
    const bool heartbeat = fakes::eventually(
        [&] {
          return rig.reported({{"installedBuildId", kOld}, {"status", "ok"}});
        },
        60s);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    EXPECT_TRUE(heartbeat) << "waited for a heartbeat of the restored build:\n" << host.errors();
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), old_bytes);
    EXPECT_FALSE(rig.has_backups());
  }
}

TEST(Supervise, PackagedConnectorRefreshesTheInstalledOne) {
  struct Case {
    const char* name;
    const char* packaged;
    std::string log_line;
    bool replaced;
  };
  const Case cases[] = {
      {"differs", kNew, std::string("package-refresh package=") + kNew + " installed=" + kOld + " decision=refresh",
       true},
      {"same", kOld, std::string("package-refresh package=") + kOld + " installed=" + kOld + " decision=aligned",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig(std::string("package-") + c.name);
    // The packaged connector sits beside the program: a copy of its own, since
    // other test programs run the shared one at the same time.
    const auto program = rig.dir / "app" / "varnimoth-desktop-shrunk.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(fakes::fake_program("varnimoth-desktop-shrunk.exe"), program, fs::copy_options::overwrite_existing);
    const auto old_bytes = rig.connector({{"buildId", kOld}});
    const auto packaged = read(fakes::make_connector(rig.packaged.parent_path(), {{"buildId", c.packaged}}));
    LoopHost host(rig);
    const bool heartbeat = rig.await_ready(c.packaged);
    rig.quit();
    EXPECT_EQ(host.wait(), 0u);
    ASSERT_TRUE(heartbeat) << host.errors();
    const auto log = rig.log();
    EXPECT_TRUE(contains(log, c.log_line)) << log;
    EXPECT_EQ(contains(log, std::string("install result=ok origin=package build=") + c.packaged), c.replaced) << log;
    EXPECT_EQ(read(rig.install_root / "varnimoth.exe"), c.replaced ? packaged : old_bytes);
    EXPECT_FALSE(rig.has_backups());
    EXPECT_FALSE(rig.has_staging());
  }
}

}  // namespace
}  // namespace vdesk::host
