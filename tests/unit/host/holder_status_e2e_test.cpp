// The built executable's hold-worker and status against the fake connector
// (real processes; under Wine on Windows).
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#ifndef _WIN32
#include <csignal>
#endif
#include "host/worker.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/pid_alive.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path desktop_exe() { return fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("varnimoth-desktop")); }

// A deployment of its own: install root and data root under a scratch folder,
// the fake connector installed, its calls logged there.
struct Deployment {
  fs::path dir, install_root, data_root, calls;
  fakes::ScopedEnv code{"VARNIMOTH_ENV", "prod"};
  std::optional<fakes::ScopedEnv> local, profile, home, log;

  Deployment(const std::string& name, const json& config) {
    dir = fakes::scratch(name);
    local.emplace("LOCALAPPDATA", fakes::utf8(dir / "local"));
    profile.emplace("USERPROFILE", fakes::utf8(dir / "home"));
    home.emplace("HOME", fakes::utf8(dir / "home"));
    calls = dir / "calls.jsonl";
    log.emplace("VARNIMOTH_FAKE_LOG", fakes::utf8(calls));
    install_root = dir / "local" / "Varnimoth-prod";
    data_root = dir / "home" / ".varnimoth-prod";
    fakes::make_connector(install_root, config);
    fs::create_directories(data_root);
  }
  std::vector<json> calls_starting(const std::string& first, std::size_t count = 1) const {
    std::vector<json> found;
    fakes::eventually(
        [&] {
          found.clear();
          for (auto& line : fakes::read_json_lines(calls))
            if (!line["args"].empty() && line["args"][0] == first) found.push_back(line);
          return found.size() >= count;
        },
        20s);
    return found;
  }
};

TEST(HolderE2E, WorkerExitCodeAndArguments) {
  Deployment d("holder_exit", {{"run", {{"mode", "exit"}, {"exitCode", 2}}}});
  const auto r = platform::run_captured(desktop_exe(), {"hold-worker", "--", "C:\\x\\varnimoth.exe", "daemon", "run"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 1u);
  EXPECT_NE(r->error.find("Varnimoth desktop (hold-worker) failed: owned child exited with code 2"), std::string::npos)
      << r->error;
  const auto daemon = d.calls_starting("daemon");
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_EQ(daemon[0]["args"], json::array({"daemon", "run"}));
  EXPECT_TRUE(daemon[0]["env"].contains("VARNIMOTH_WORKER_OWNER_PID"));

  // Only the connector's own name is dropped; another program is an argument, never run.
  const auto empty = platform::run_captured(desktop_exe(), {"hold-worker", "--", "varnimoth.exe"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->exit_code, 1u);
  EXPECT_NE(empty->error.find("worker arguments are empty"), std::string::npos) << empty->error;
  const auto other = platform::run_captured(desktop_exe(), {"hold-worker", "--", "other.exe", "--version"});
  ASSERT_TRUE(other.has_value());
  const auto calls = d.calls_starting("other.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json::array({"other.exe", "--version"}));
}

TEST(HolderE2E, KilledHolderEndsTheWorkersTree) {
  Deployment d("holder_killed", {{"run", {{"childProcesses", 1}}}});
  // The holder is killed once the worker's child has logged its start, however
  // long a loaded machine takes to get there.
  auto holder = platform::start_piped(desktop_exe(), {"hold-worker", "--", "daemon", "run"});
  ASSERT_TRUE(holder.has_value()) << holder.error();
  const auto worker = d.calls_starting("daemon");
  const auto child = d.calls_starting("fake-child");
  const auto ended_early = holder->process.poll();
  holder->process.kill_and_wait();
  ASSERT_TRUE(ended_early.has_value() && !ended_early->has_value()) << "the holder ended before it was killed";
  ASSERT_EQ(worker.size(), 1u) << "waited for the worker to log its start";
  ASSERT_EQ(child.size(), 1u) << "waited for the worker's child to log its start";
  const auto worker_pid = worker[0]["pid"].get<std::uint32_t>();
  const auto child_pid = child[0]["pid"].get<std::uint32_t>();
#ifndef _WIN32
  // The POSIX stand-in for the job ends the worker (its parent-death signal)
  // but not what the worker started: that child is the test's to remove.
  struct Reap {
    std::uint32_t pid;
    ~Reap() {
      if (platform::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } reap{child_pid};
#endif
  EXPECT_TRUE(fakes::eventually([&] { return !platform::pid_alive(worker_pid); }, 15s))
      << "the worker " << worker_pid << " outlived its killed holder";
#ifdef _WIN32
  EXPECT_TRUE(fakes::eventually([&] { return !platform::pid_alive(child_pid); }, 15s))
      << "the worker's child " << child_pid << " outlived the killed holder";
#endif
}

json status_record(const Deployment&) {
  platform::CaptureOptions options;
  options.timeout = 60s;  // far beyond a slow start of the program; a status that hangs meets it
  const auto r = platform::run_with_deadline(desktop_exe(), {"status"}, options);
  EXPECT_TRUE(r.has_value()) << "status did not end";
  if (!r) return json();
  EXPECT_EQ(r->exit_code, 0u) << r->error;
  return json::parse(r->output, nullptr, false);
}

TEST(StatusE2E, LiveThenDead) {
  Deployment d("status_live", {{"run", {{"instanceId", "inst-live"}}}});
  auto held =
      spawn_in_job(d.install_root / "varnimoth.exe", {"daemon", "run"}, d.dir / "daemon.log", d.install_root, false);
  ASSERT_TRUE(held.has_value()) << held.error();
  ASSERT_TRUE(fakes::eventually([&] { return fs::exists(d.data_root / "daemon.runtime.json"); }, 20s));

  auto live = status_record(d);
  EXPECT_EQ(live["health"], true) << live.dump();
  // The probe, timed by status itself (not the program's start, which a
  // loaded machine may make long), keeps to its 2 s wait for the answer.
  ASSERT_TRUE(live["probeMs"].is_number()) << live.dump();
  EXPECT_LT(live["probeMs"].get<double>(), 3000.0) << live.dump();
  EXPECT_EQ(live["instanceId"], "inst-live");
  EXPECT_EQ(live["runtimePresent"], true);

  // The same runtime file once its process has gone: a dead pid.
  held->reset();
  ASSERT_TRUE(fakes::eventually(
      [&] {
        const auto j =
            json::parse(platform::read_file(d.data_root / "daemon.runtime.json").value_or("{}"), nullptr, false);
        return j.is_object() && j.contains("pid") && !platform::pid_alive(j["pid"].get<std::uint32_t>());
      },
      15s));
  auto dead = status_record(d);
  EXPECT_EQ(dead["health"], false);
  EXPECT_EQ(dead["instanceId"], nullptr);
  EXPECT_EQ(dead["runtimePresent"], false);
  EXPECT_EQ(dead["message"], "daemon process is not running");
}

}  // namespace
}  // namespace vdesk::host
