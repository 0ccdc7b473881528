/*
 * Tests the worker slot that runs the connector. start_worker rotates the daemon log and then
 * spawns the connector in a job, and stop_worker ends the job's whole process tree and empties the
 * slot. Each test builds a fake connector with make, which points VARNIMOTH_FAKE_LOG at that
 * folder's calls.jsonl. The fake records its arguments, working folder, environment and pid there,
 * and calls polls the file until enough lines arrive. StuckJob stands in for a real job to check
 * stop_worker's drain loop against a fake clock. On non-Windows builds one test reaps the child
 * itself, to see how wait and exit_code report a process the system can no longer describe.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#include "host/host_log.h"
#include "host/host_paths.h"
#include "host/worker.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Paths of one fake connector: its scratch folder, the executable built under root, the JSON-lines
// file its calls go to, and the daemon log under root/logs.
struct Connector {
  std::filesystem::path dir, exe, calls, log;
};

// A connector variant in its own folder, logging its calls there.
Connector make(const std::string& name, const json& config = json::object()) {
  Connector c;
  c.dir = fakes::scratch(name);
  // The log path below sits in root/logs, beside the executable that make_connector places in
  // root.
  c.exe = fakes::make_connector(c.dir / "root", config);
  c.calls = c.dir / "calls.jsonl";
  c.log = c.dir / "root" / "logs" / "daemon.log";
  // This is set in this process's environment, which started fakes inherit, so the latest make
  // decides where every later fake writes; each test calls make before it starts anything.
  fakes::set_env("VARNIMOTH_FAKE_LOG", fakes::utf8(c.calls));
  return c;
}

// The calls whose first argument is `first`, once at least `count` arrived.
std::vector<json> calls(const Connector& c, const std::string& first, std::size_t count = 1) {
  // found is cleared on every poll, so a retry never counts the same line twice.
  std::vector<json> found;
  // eventually's result is ignored: after 30 s found holds whatever the last poll saw, possibly
  // fewer than count, and callers check the size themselves.
  fakes::eventually(
      [&] {
        found.clear();
        for (auto& line : fakes::read_json_lines(c.calls))
          if (!line["args"].empty() && line["args"][0] == first) found.push_back(line);
        return found.size() >= count;
      },
      30s);
  return found;
}

TEST(Worker, DaemonLogRotationAtStart) {
  struct Case {
    std::uintmax_t size;
    bool old1, old2;
    bool appended;
    std::uintmax_t want1;              // size of .log.1 afterwards
    std::optional<std::string> want2;  // content of .log.2 afterwards
  };
  // full is the threshold itself: a log of exactly this size rotates, while one byte less (the
  // third case) is appended to.
  const auto full = kLogRotateBytes;
  const Case cases[] = {
      {full, true, true, false, full, "one"},          // the chain moves up; the old .2 is gone
      {full, false, true, false, full, std::nullopt},  // no .1: .2 removed, none created
      {full - 1, true, false, true, 3, std::nullopt},  // below the limit: appended to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = make("worker_rotation", {{"run", {{"mode", "exit"}, {"exitCode", 0}}}});
    std::filesystem::create_directories(conn.log.parent_path());
    ASSERT_FALSE(platform::write_file(conn.log, std::string(c.size, 'x')));
    if (c.old1) {
      ASSERT_FALSE(platform::write_file(log_generation(conn.log, 1), "one"));
    }
    if (c.old2) {
      ASSERT_FALSE(platform::write_file(log_generation(conn.log, 2), "two"));
    }

    // The slot starts empty, and its log path is the one that rotation acts on.
    WorkerSlot slot{nullptr, conn.exe, conn.log};
    ASSERT_TRUE(start_worker(slot).has_value());
    ASSERT_TRUE(slot.held->wait(60s).has_value());  // its end, however slowly a loaded machine starts it
    ASSERT_TRUE(stop_worker(slot).has_value());

    const auto now = platform::read_file(conn.log, platform::kAnyFileSize).value();
    std::error_code ec;
    // When appended, the x prefix stays and the connector's start line follows it; otherwise no
    // run of x remains in the live log.
    if (c.appended) {
      EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_NE(now.find("fake connector"), std::string::npos);
    } else {
      EXPECT_EQ(now.find("xxxx"), std::string::npos);  // a fresh log
      EXPECT_NE(now.find("fake connector"), std::string::npos);
    }
    // want1 is full when the old log moved up to .1, or 3 for the untouched "one" of the appended
    // case.
    EXPECT_EQ(std::filesystem::file_size(log_generation(conn.log, 1), ec), c.want1);
    EXPECT_EQ(platform::read_file(log_generation(conn.log, 2)).value_or("<none>"), c.want2.value_or("<none>"));
  }
}

// A full log forces rotation, and a non-empty folder at .2's path makes that rotation fail.
// start_worker must return the error before spawning anything, leaving the slot empty and the log
// at its full size.
TEST(Worker, FailedRotationStopsTheStart) {
  auto conn = make("worker_rotation_fails");
  std::filesystem::create_directories(conn.log.parent_path());
  ASSERT_FALSE(platform::write_file(conn.log, std::string(kLogRotateBytes, 'x')));
  ASSERT_FALSE(platform::write_file(log_generation(conn.log, 1), "one"));
  // A non-empty folder where .log.2 goes: it cannot be removed or replaced.
  std::filesystem::create_directories(log_generation(conn.log, 2) / "held");

  WorkerSlot slot{nullptr, conn.exe, conn.log};
  const auto r = start_worker(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(slot.held, nullptr);
  // The calls file appears only once a fake has run, so its absence shows that no process started.
  EXPECT_FALSE(std::filesystem::exists(conn.calls));  // nothing was started
  EXPECT_EQ(std::filesystem::file_size(conn.log), kLogRotateBytes);
}

// Calls spawn_in_job directly, without and with owner_id, and reads back what the child recorded.
TEST(Worker, ArgumentsEnvironmentAndFolderReachTheChild) {
  auto conn = make("worker_env");
  // PORT and a foreign owner pid are set here to show the child's environment is built rather than
  // inherited as is: PORT is absent there, and the owner variable is either this process's pid or
  // gone.
  fakes::ScopedEnv port("PORT", "1234");
  fakes::ScopedEnv owner("VARNIMOTH_WORKER_OWNER_PID", "999");
  // Spaces, quotes, trailing backslashes, an empty string and non-ASCII text must arrive unchanged
  // through whatever joining and quoting the start uses.
  const std::vector<std::string> args = {"daemon", "run", "two words", "say \"hi\"", "back\\slash\\", "", "末尾 \\\""};

  for (const bool owner_id : {false, true}) {
    SCOPED_TRACE(owner_id);
    // Removed so that calls below sees only this iteration's child.
    std::filesystem::remove(conn.calls);
    auto started = spawn_in_job(conn.exe, args, conn.log, conn.dir, owner_id);
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto line = calls(conn, "daemon").at(0);
    EXPECT_EQ(line["args"].get<std::vector<std::string>>(), args);
    EXPECT_TRUE(std::filesystem::equivalent(fakes::from_utf8(line["cwd"].get<std::string>()), conn.dir));
    const auto& env = line["env"];
    EXPECT_FALSE(env.contains("PORT"));
    EXPECT_EQ(env.value("VARNIMOTH_ENV", "<none>"), "prod");
    EXPECT_EQ(fakes::from_utf8(env.value("VARNIMOTH_DESKTOP_BINARY", "")), platform::current_exe_path().value());
    EXPECT_TRUE(env.contains("VARNIMOTH_DESKTOP_ELEVATED"));
    if (owner_id)
      EXPECT_EQ(env.value("VARNIMOTH_WORKER_OWNER_PID", ""), std::to_string(platform::current_pid()));
    else
      EXPECT_FALSE(env.contains("VARNIMOTH_WORKER_OWNER_PID"));
  }
}

// An invalid VARNIMOTH_ENV does not stop the spawn; the child gets the variable set to an empty
// string.
TEST(Worker, UnresolvableDeploymentStillStarts) {
  auto conn = make("worker_bad_deployment");
  fakes::ScopedEnv bad("VARNIMOTH_ENV", "Not Valid!");
  auto started = spawn_in_job(conn.exe, {"daemon", "run"}, conn.log, conn.dir, false);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(calls(conn, "daemon").at(0)["env"].value("VARNIMOTH_ENV", "<none>"), "");
}

TEST(Worker, StartIsIdempotentAndStopEndsTheWholeTree) {
  auto conn = make("worker_tree", {{"run", {{"childProcesses", 2}}}});
  WorkerSlot slot{nullptr, conn.exe, conn.log};
  ASSERT_TRUE(start_worker(slot).has_value());
  const auto first = slot.held.get();
  // A second start on an occupied slot keeps the same held job instead of starting another
  // connector.
  ASSERT_TRUE(start_worker(slot).has_value());
  EXPECT_EQ(slot.held.get(), first);

  // The fake starts two children, each logged under "fake-child"; their pids are checked dead
  // after the stop.
  const auto children = calls(conn, "fake-child", 2);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(calls(conn, "daemon").size(), 1u);  // one connector only
  const auto connector_pid = slot.held->pid();
  // The connector runs from its own folder.
  EXPECT_TRUE(std::filesystem::equivalent(fakes::from_utf8(calls(conn, "daemon").at(0)["cwd"].get<std::string>()),
                                          conn.exe.parent_path()));

  ASSERT_TRUE(stop_worker(slot).has_value());
  EXPECT_EQ(slot.held, nullptr);
  EXPECT_FALSE(platform::pid_alive(connector_pid));
  for (const auto& child : children) EXPECT_FALSE(platform::pid_alive(child["pid"].get<std::uint32_t>()));
  // Stopping an already empty slot is a success.
  EXPECT_TRUE(stop_worker(slot).has_value());  // empty slot
}

TEST(Worker, ExitCodeOfAConnectorThatEnds) {
  auto conn = make("worker_exit", {{"run", {{"mode", "exit"}, {"exitCode", 3}, {"exitAfterMs", 100}}}});
  WorkerSlot slot{nullptr, conn.exe, conn.log};
  ASSERT_TRUE(start_worker(slot).has_value());
  // wait returns the exit code once the connector ends; 3 comes from this fake's config.
  EXPECT_EQ(slot.held->wait(60s), std::optional<std::uint32_t>(3));  // its end, however slowly it starts
  EXPECT_TRUE(stop_worker(slot).has_value());
}

#ifndef _WIN32
// A process the system can no longer report on (here reaped behind the
// job's back) reads as still active, so a holder fails instead of spinning.
TEST(Worker, WaitThatCannotTellReadsAsStillActive) {
  // The test reaps the child with waitpid, so the job's own wait can no longer read its status;
  // both wait and exit_code then give kStillActive.
  auto conn = make("worker_reaped", {{"run", {{"mode", "exit"}, {"exitCode", 0}, {"exitAfterMs", 100}}}});
  WorkerSlot slot{nullptr, conn.exe, conn.log};
  ASSERT_TRUE(start_worker(slot).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(slot.held->pid()), &status, 0), static_cast<pid_t>(slot.held->pid()));
  EXPECT_EQ(slot.held->wait(10s), std::optional<std::uint32_t>(platform::kStillActive));
  EXPECT_EQ(slot.held->exit_code(), std::optional<std::uint32_t>(platform::kStillActive));
  // The slot is emptied by reset rather than by stop_worker.
  slot.held.reset();
}
#endif

TEST(Worker, MissingProgramFailsWithNothingLeft) {
  auto conn = make("worker_missing");
  // The program lies under a folder that does not exist, so the spawn fails after the log has been
  // prepared.
  WorkerSlot slot{nullptr, conn.dir / "absent" / "varnimoth.exe", conn.log};
  const auto r = start_worker(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slot.held, nullptr);
  EXPECT_TRUE(std::filesystem::exists(conn.log));  // the log was prepared before the start
}

// A job whose processes never go away, for the drain rules.
class StuckJob final : public platform::JobProcess {
 public:
  // Every query reports a live process: exit_code and wait give nullopt, and active_processes
  // gives 1, or nullopt when query_fails. Only terminate can fail, with a fixed error text.
  StuckJob(bool terminate_fails, bool query_fails) : terminate_fails_(terminate_fails), query_fails_(query_fails) {}
  std::uint32_t pid() const override { return 1; }
  std::optional<std::uint32_t> exit_code() override { return std::nullopt; }
  std::optional<std::uint32_t> wait(std::chrono::milliseconds) override { return std::nullopt; }
  std::expected<void, std::string> terminate(std::uint32_t) override {
    if (terminate_fails_) return std::unexpected(std::string("TerminateJobObject failed: Win32 error 5"));
    return {};
  }
  std::optional<std::size_t> active_processes() override {
    return query_fails_ ? std::nullopt : std::optional<std::size_t>(1);
  }

 private:
  bool terminate_fails_, query_fails_;
};

// In each case stop_worker must give up at the drain limit, after 300 sleeps of 100 ms on the fake
// clock, and still empty the slot. It reports an error only when terminate failed; a failing
// process count leads to the same sleeps as a job that still holds processes.
TEST(Worker, StopWaitsAtMostTheDrainLimit) {
  struct Case {
    bool terminate_fails, query_fails;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    fakes::FakeClock clock;
    WorkerSlot slot{std::make_unique<StuckJob>(c.terminate_fails, c.query_fails), "x", "y"};
    const auto r = stop_worker(slot, clock.clock());
    EXPECT_EQ(slot.held, nullptr);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(300, 100ms));  // 30 s in 100 ms steps
    EXPECT_EQ(r.has_value(), !c.terminate_fails);
    if (!r) {
      EXPECT_EQ(r.error(), "TerminateJobObject failed: Win32 error 5");
    }
  }
}

TEST(Worker, KilledHostLeavesNoConnector) {
  // The host stand-in is killed (SIGKILL / TerminateProcess) once its
  // connector has logged its start, however long a loaded machine takes to
  // get there: its job goes with it, and so does the connector.
  auto conn = make("worker_host_killed");
  auto host =
      platform::start_piped(fakes::fake_program("fake_job_host.exe"), {fakes::utf8(conn.exe), fakes::utf8(conn.log)});
  ASSERT_TRUE(host.has_value()) << host.error();
  const auto daemon = calls(conn, "daemon");
  // The poll is taken before the kill: a value holding nullopt means the host was still running,
  // so the kill is what ended it.
  const auto ended_early = host->process.poll();
  host->process.kill_and_wait();
  ASSERT_TRUE(ended_early.has_value() && !ended_early->has_value()) << "the host stand-in ended before it was killed";
  ASSERT_EQ(daemon.size(), 1u) << "waited for the connector to log its start";
  const auto pid = daemon[0]["pid"].get<std::uint32_t>();
  EXPECT_TRUE(fakes::eventually([&] { return !platform::pid_alive(pid); }, 15s)) << "connector " << pid << " survived";
}

// Dropping the job that spawn_in_job returned, with no stop call, must end both the connector and
// its child.
TEST(Worker, ClosedJobEndsTheConnector) {
  auto conn = make("worker_job_closed", {{"run", {{"childProcesses", 1}}}});
  auto started = spawn_in_job(conn.exe, {"daemon", "run"}, conn.log, conn.dir, false);
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto child = calls(conn, "fake-child").at(0)["pid"].get<std::uint32_t>();
  const auto pid = (*started)->pid();
  // This resets the pointer held inside the expected, which destroys the job.
  started->reset();
  EXPECT_TRUE(fakes::eventually([&] { return !platform::pid_alive(pid) && !platform::pid_alive(child); }, 15s));
}

}  // namespace
}  // namespace vdesk::host
