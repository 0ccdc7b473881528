// The host killed outright (SIGKILL; TerminateProcess under Wine) while it
// waits at each step of an upgrade and of the start-up rollback, then started
// again (one row ends it by the window's quit instead): one working
// connector, no backup, staging or copy left, and a registered task that
// belongs to the running connector. The host is held at a step by slowing
// the fake it waits on there, never by anything inside the program.
#include <gtest/gtest.h>

#include <algorithm>

#include "connector/tasks.h"
#include "host/host_paths.h"
#include "host_rig.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "varnimoth/protocol/task_definition.h"

namespace vdesk::host {
namespace {

using namespace rigging;

// The fake connector's task XML names its build in the description.
std::string registered_task_build() {
  const auto xml = connector::query_task_xml(kTask);
  if (!xml || !*xml) return "none";
  const auto task = varnimoth::protocol::parse_task_xml(**xml);
  if (!task) return "unreadable";
  const std::string prefix = "Varnimoth daemon ";
  return task->description.starts_with(prefix) ? task->description.substr(prefix.size()) : task->description;
}

// The connector's task as that build registers it.
void register_task_of(const fs::path& connector) {
  const auto out = platform::run_captured(connector, {"daemon", "inspect", "--data-root", "d", "--install-root", "i",
                                                      "--desktop-executable", "e", "--json"});
  ASSERT_TRUE(out.has_value());
  const auto doc = json::parse(out->output, nullptr, false);
  const auto registered = connector::register_task_xml(kTask, doc["service"]["content"].get<std::string>());
  ASSERT_TRUE(registered.has_value()) << registered.error();
}

struct Crash {
  std::string step;
  // The first run: an ordered upgrade, or a start with an upgrade left open
  // (the new build installed, the old one and its task backed up).
  bool open_at_start;
  json old_build;  // the installed (or backed-up) connector's fake configuration
  json new_build;  // the candidate's (or the installed new build's)
  fakes::PackageMode package = fakes::PackageMode::Whole;
  int schtasks_create_delay_ms = 0;
  // Set once the host is past the first /Create (the rollback's comes next).
  bool slow_create_after_new_run = false;
  // The host waits at the step once the connector log or schtasks shows this.
  std::string waits_when;
  std::string build_after;  // the build that must run after the restart
  // Ended by the window's quit instead of a kill: the quit marker, and the
  // new build's connector stopping at once as `daemon stop` makes it.
  bool quit = false;
};
void PrintTo(const Crash& c, std::ostream* os) { *os << c.step; }

class CrashSafety : public ::testing::TestWithParam<Crash> {
 protected:
  std::vector<json> calls(const HostRig& rig, const std::string& build, const std::string& first) const {
    std::vector<json> out;
    for (const auto& line : fakes::read_json_lines(rig.calls))
      if (line.is_object() && line.value("buildId", "") == build && !line["args"].empty() && line["args"][0] == first)
        out.push_back(line);
    return out;
  }
  int creates(const HostRig& rig) const {
    int n = 0;
    for (const auto& call : fakes::read_json_lines(rig.dir / "tasks" / "calls.log")) n += call[0] == "/Create";
    return n;
  }
  // "schtasks N": the Nth /Create has begun; "server download": the package
  // is asked for; "old|new CALL": that build was run with "--version",
  // "daemon inspect" ("inspect") or "daemon run" ("run").
  bool waiting(const HostRig& rig, const std::string& sign) const {
    const std::string build = sign.substr(0, sign.find(' '));
    const std::string what = sign.substr(sign.find(' ') + 1);
    if (build == "schtasks") return creates(rig) >= std::stoi(what);
    if (build == "server") return !rig.server.requests_to("/pkg/varnimoth.exe").empty();
    const std::string id = build == "old" ? kOld : kNew;
    if (what == "run") {
      for (const auto& call : calls(rig, id, "daemon"))
        if (call["args"][1] == "run") return true;
      return false;
    }
    if (what == "inspect") {
      for (const auto& call : calls(rig, id, "daemon"))
        if (call["args"][1] == "inspect") return true;
      return false;
    }
    return !calls(rig, id, what).empty();
  }
  // Every fake process of the scenario (connector runs and queries, schtasks
  // calls) that still lives, described for a failure message.
  std::vector<std::string> leftovers(const HostRig& rig) const {
    std::vector<std::string> out;
    for (const auto& line : fakes::read_json_lines(rig.calls))
      if (line.is_object() && platform::pid_alive(line["pid"].get<std::uint32_t>()))
        out.push_back("connector " + line["pid"].dump() + " " + line.value("buildId", "") + " " + line["args"].dump());
    for (const auto& pid : fakes::read_json_lines(rig.dir / "tasks" / "pids.log"))
      if (pid.is_number() && platform::pid_alive(pid.get<std::uint32_t>())) out.push_back("schtasks " + pid.dump());
    return out;
  }
  // Waits until none is left; the failure names them.
  void expect_nothing_left(const HostRig& rig, const char* when, std::chrono::milliseconds limit) const {
    std::vector<std::string> left;
    fakes::eventually(
        [&] {
          left = leftovers(rig);
          return left.empty();
        },
        limit);
    std::string names;
    for (const auto& l : left) names += "\n  " + l;
    EXPECT_TRUE(left.empty()) << "still running " << when << ":" << names;
  }
  // What a run killed in the middle of atomic_copy leaves beside the
  // connector, and names the sweep must leave alone.
  struct CopyLeftovers {
    std::vector<fs::path> litter, kept;
  };
  CopyLeftovers plant_copy_leftovers(const HostRig& rig) const {
    CopyLeftovers out;
    // No process has this id on either system.
    out.litter.push_back(rig.install_root / platform::copy_temp_name(platform::unique_suffix_from(4294967292u, 1)));
    // A copy under way in a live process (this one) is not litter.
    out.kept.push_back(rig.install_root /
                       platform::copy_temp_name(platform::unique_suffix_from(platform::current_pid(), 2)));
    for (const char* name : {".42-7.tmp.keep", "notes.tmp", ".x-1.tmp", "42-7.tmp"})
      out.kept.push_back(rig.install_root / name);
    for (const auto& path : out.litter) EXPECT_FALSE(platform::write_file(path, std::string(1 << 20, 'x')));
    for (const auto& path : out.kept) EXPECT_FALSE(platform::write_file(path, "keep"));
    // A folder of that form is no copy either.
    const auto folder = rig.install_root / platform::copy_temp_name(platform::unique_suffix_from(4294967288u, 3));
    fs::create_directories(folder);
    out.kept.push_back(folder);
    return out;
  }
  // Connectors that some run started with "daemon run" and that still live.
  std::vector<std::uint32_t> live_connectors(const HostRig& rig) const {
    std::vector<std::uint32_t> out;
    for (const auto& line : fakes::read_json_lines(rig.calls))
      if (line.is_object() && line["args"].size() >= 2 && line["args"][0] == "daemon" && line["args"][1] == "run" &&
          platform::pid_alive(line["pid"].get<std::uint32_t>()))
        out.push_back(line["pid"].get<std::uint32_t>());
    return out;
  }
};

// One scenario's time; every wait takes what is left of it, so all of them
// stay well inside the test entry's limit however slow the machine.
class ScenarioDeadline {
 public:
  explicit ScenarioDeadline(std::chrono::seconds whole) : end_(std::chrono::steady_clock::now() + whole) {}
  std::chrono::milliseconds left(std::chrono::milliseconds at_most = 90s) const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::clamp(rest, 0ms, at_most);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// A row ended by the quit: its first host's ordered gate lasts kLongGate
// past its hold, and the host must end within kQuitEnd of the marker.
constexpr std::chrono::milliseconds kLongGate = 120s;
constexpr std::chrono::milliseconds kQuitEnd = 45s;

TEST_P(CrashSafety, KilledAtTheStepThenStartedAgain) {
  const Crash& c = GetParam();
  const ScenarioDeadline deadline(c.quit ? 120s : 75s);  // a quit row also waits up to kQuitEnd
  HostRig rig("crash-" + c.step);
  json old_build = c.old_build, new_build = c.new_build;
  old_build["buildId"] = kOld;
  new_build["buildId"] = kNew;
  if (c.quit) new_build["run"]["exitWhenExists"] = fakes::utf8(rig.install_root / ".quit");
  const auto tasks = rig.dir / "tasks";
  std::string new_bytes;
  if (c.open_at_start) {
    // What an upgrade killed in its health gate leaves: the new build in
    // place with its task, the old build and its task XML backed up.
    const auto old_exe = fakes::make_connector(rig.install_root, old_build, "varnimoth.exe.bak");
    register_task_of(old_exe);
    ASSERT_FALSE(
        platform::write_file(rig.install_root / "varnimoth-task.xml.bak", connector::query_task_xml(kTask)->value()));
    register_task_of(fakes::make_connector(rig.install_root, new_build));
  } else {
    register_task_of(fakes::make_connector(rig.install_root, old_build));
    const auto bytes = rig.candidate(new_build);
    new_bytes = bytes;
    fakes::Package package;
    package.mode = c.package;
    package.piece_bytes = bytes.size() / 40 + 1;
    package.piece_interval = 250ms;
    rig.order(bytes, package);
  }
  if (c.schtasks_create_delay_ms > 0) {
    ASSERT_FALSE(platform::write_file(tasks / "create-delay-ms", std::to_string(c.schtasks_create_delay_ms)));
  }

  {
    std::optional<fakes::ScopedEnv> long_gate;
    if (c.quit) long_gate.emplace("VDESK_SHRUNK_ORDERED_GATE_EXTRA_MS", std::to_string(kLongGate.count()));
    RunningHost host;
    if (c.slow_create_after_new_run) {
      ASSERT_TRUE(fakes::eventually([&] { return waiting(rig, "new run"); }, deadline.left()))
          << "waited for the new build to run\n"
          << host.errors();
      ASSERT_FALSE(platform::write_file(tasks / "create-delay-ms", "4000"));
    }
    // The fakes note a call as it begins, so the host is now waiting on it.
    ASSERT_TRUE(fakes::eventually([&] { return waiting(rig, c.waits_when); }, deadline.left()))
        << "waited for: " << c.waits_when << "\n"
        << host.errors() << rig.log();
    if (c.quit) {
      // The gate stops judging and the host ends, the upgrade left open as a
      // host that ended then would leave it. A gate that judged on would hold
      // the host for its whole 120 s (kLongGate), then roll back; a host that
      // stops at the marker ends well inside kQuitEnd however slow the machine
      // (the prompt stop itself is timed on a fake clock in supervise_test).
      rig.quit();
      EXPECT_EQ(host.wait(kQuitEnd), 0u) << host.errors();
      const auto log = rig.log();
      EXPECT_TRUE(contains(
          log, std::string("install result=left-open origin=desktop/sync build=") + kNew + " reason=quit-marker\n"))
          << log;
      EXPECT_TRUE(contains(log, "host-stop reason=quit-marker\n")) << log;
      EXPECT_FALSE(contains(log, "install result=rollback")) << log;
      EXPECT_TRUE(fs::exists(rig.install_root / "varnimoth.exe.bak"));
      EXPECT_TRUE(read(rig.install_root / "varnimoth.exe") == new_bytes) << "the new build is no longer in place";
      // The window started by hand takes the marker away.
      fs::remove(rig.install_root / ".quit");
    } else {
      host.kill();
    }
  }
  // Everything the killed run started ends with it (its connector, a query
  // of the candidate that would hold the staged file on Windows, a schtasks
  // that would register its task late), so the host can start again at once.
  expect_nothing_left(rig, "after the host was killed", deadline.left(10s));
  const auto copies = plant_copy_leftovers(rig);
  // The server orders nothing more; slow fakes stay slow.
  rig.server.script_sync({fakes::SyncAnswer::none()});
  const auto reports_before = rig.reports().size();

  RunningHost again;
  const json running = {{"installedBuildId", c.build_after}, {"status", "ok"}};
  const bool settled = fakes::eventually(
      [&] {
        const auto reports = rig.reports();
        return reports.size() > reports_before && reports.back() == running;
      },
      deadline.left());
  const auto live = live_connectors(rig);
  const auto build = registered_task_build();
  const bool staging = rig.has_staging(), backups = rig.has_backups();
  rig.quit();
  EXPECT_EQ(again.wait(std::max(deadline.left(), 15000ms)), 0u) << "waited for the host to stop\n" << again.errors();
  expect_nothing_left(rig, "after the host stopped", 10s);

  // A host killed while registering a task leaves its temporary task XML in
  // the temporary folder; these belong to the killed runs.
  for (const auto& entry : fs::directory_iterator(platform::temp_dir()))
    if (fakes::utf8(entry.path().filename()).starts_with("varnimoth-task-")) fs::remove(entry.path());

  EXPECT_TRUE(settled) << "waited for a heartbeat with " << running.dump() << "\n" << again.errors() << rig.log();
  EXPECT_EQ(live.size(), 1u) << "connectors running after the restart";
  EXPECT_FALSE(staging);
  EXPECT_FALSE(backups);
  EXPECT_EQ(build, c.build_after) << "the registered task belongs to another build";
  for (const auto& path : copies.litter) EXPECT_FALSE(fs::exists(path)) << fakes::utf8(path);
  for (const auto& path : copies.kept) EXPECT_TRUE(fs::exists(path)) << fakes::utf8(path);
}

const json kHealthy = json::object();
const json kNeverReady = {{"run", {{"mode", "503"}}}};

// An ordered upgrade of a healthy build to `new_build`, killed at a step.
Crash upgrade(std::string step, json new_build, std::string waits_when, std::string build_after = kOld) {
  return {std::move(step),           false, kHealthy, std::move(new_build),
          fakes::PackageMode::Whole, 0,     false,    std::move(waits_when),
          std::move(build_after)};
}
// A start that finds the upgrade open and the new build never ready.
Crash open_at_start(std::string step, json old_build, std::string waits_when) {
  return {std::move(step),       true, std::move(old_build), kNeverReady, fakes::PackageMode::Whole, 0, false,
          std::move(waits_when), kOld};
}
Crash with_package(Crash c, fakes::PackageMode mode) {
  c.package = mode;
  return c;
}
Crash with_slow_create(Crash c, int ms) {
  c.schtasks_create_delay_ms = ms;
  return c;
}
Crash with_slow_rollback_create(Crash c) {
  c.slow_create_after_new_run = true;
  return c;
}
Crash quit_instead(Crash c) {
  c.quit = true;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashSafety,
    ::testing::Values(with_package(upgrade("download", kHealthy, "server download"), fakes::PackageMode::Drip),
                      upgrade("candidate_version", {{"version", {{"delayMs", 3000}}}}, "new --version"),
                      upgrade("candidate_inspect", {{"inspect", {{"delayMs", 6000}}}}, "new inspect"),
                      with_slow_create(upgrade("task_registration", kHealthy, "schtasks 2"), 3000),
                      upgrade("health_gate", {{"run", {{"mode", "slow"}, {"readyAfterMs", 60000}}}}, "new run"),
                      upgrade("health_gate_then_ready", {{"run", {{"mode", "slow"}, {"readyAfterMs", 2000}}}},
                              "new run", kNew),
                      // A quit before the new build is ready: kept, and the next start's gate commits it.
                      quit_instead(upgrade("health_gate_quit", {{"run", {{"mode", "slow"}, {"readyAfterMs", 4000}}}},
                                           "new run", kNew)),
                      with_slow_rollback_create(upgrade("rollback_task_restore", kNeverReady, "schtasks 3")),
                      open_at_start("startup_gate", kHealthy, "new run"),
                      open_at_start("startup_backup_inspect", {{"inspect", {{"delayMs", 3000}}}}, "old inspect"),
                      with_slow_create(open_at_start("startup_task_restore", kHealthy, "schtasks 3"), 3000)),
    [](const auto& info) { return info.param.step; });

}  // namespace
}  // namespace vdesk::host
