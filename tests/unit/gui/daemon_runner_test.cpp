/*
 * Runs the daemon runner against a fake connector program built per case in a scratch folder. Each
 * test sets the fake's stdout, stderr, exit code or hang for one command line, runs it and checks
 * the success text or the error text. After runs that go through the fake, the temp folder is
 * scanned to show that no capture files are left. The later tests drive the health wait and the
 * start decision through injected probes, a fake clock and start callbacks, so no real daemon
 * runs. The pure decisions are checked from plain inputs: build-suffix comparison, task-state
 * parsing, admin mode and Administrators membership.
 */
#include "gui/daemon_runner.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects temp-folder entries whose UTF-8 file name starts with the runner's output prefix, so
// any hit is a capture file the runner left behind. If the scan fails, the error goes into ec and
// the iterator is the end iterator, so the result is an empty list rather than an exception.
std::vector<std::filesystem::path> leftover_outputs() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(platform::temp_dir(), ec))
    if (platform::path_to_utf8(e.path().filename()).starts_with("varnimoth-daemon-")) found.push_back(e.path());
  return found;
}

// Each target gets its own scratch folder named after the case, so fake programs and logs never
// collide between cases. The environment is the current process environment with nothing set or
// removed.
DaemonTarget fake_target(const std::string& name, const json& config) {
  const auto folder = fakes::scratch("daemon-runner-" + name);
  DaemonTarget target;
  target.program = fakes::make_connector(folder, config);
  target.working_folder = folder;
  target.environment = platform::environment_with(platform::environment(), {});
  return target;
}

// Behaviour the table demands: a zero exit yields stdout exactly as written, trailing newline
// included. A nonzero exit yields stderr when it has any text (even just "\n"), otherwise stdout,
// otherwise empty text. Stdout that is not valid UTF-8 counts as empty success text.
TEST(DaemonRunner, ResultTextsFromExitCodeAndStreams) {
  struct Case {
    const char* name;
    json command;
    bool ok;
    std::string text;
  } cases[] = {
      {"stdout-kept-untrimmed", {{"stdout", "installed\n"}}, true, "installed\n"},
      {"usage-on-stdout",
       {{"stdout", "usage: varnimoth daemon ...\n"}, {"exit", 1}},
       false,
       "usage: varnimoth daemon ...\n"},
      {"stderr-preferred", {{"stdout", "ignored"}, {"stderr", "\n"}, {"exit", 1}}, false, "\n"},
      {"chinese-error", {{"stderr", "接入器未配置"}, {"exit", 3}}, false, "接入器未配置"},
      {"invalid-utf8-counts-empty", {{"stdoutBytes", "66ff6f0a"}}, true, ""},
      {"silent-failure", {{"exit", 1}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key "daemon stop" is the command line the fake answers, and it matches the arguments
    // passed to the runner below.
    const auto target = fake_target(c.name, {{"commands", {{"daemon stop", c.command}}}});
    const auto result = run_daemon_command_at(target, {"daemon", "stop"}, 60s);
    // The streamed text prints whichever side the result holds, so a wrong ok/error split still
    // shows the actual output.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
    EXPECT_EQ(c.ok ? *result : result.error(), c.text);
    // Checked after every case, failing exits included, so the capture files must be removed on
    // both paths.
    EXPECT_TRUE(leftover_outputs().empty());
  }
}

// A hanging fake must be killed on time-out, and any stderr it wrote before that is trimmed and
// appended to the message.
TEST(DaemonRunner, TimedOutConnectorIsKilledWithItsStderrTrimmed) {
  const auto with_line = fake_target(
      "timeout-stderr", {{"commands", {{"daemon start", {{"stderr", "still waiting\n"}, {"hang", true}}}}}});
  // The line must be out before the time-out: room for a slow start of the
  // connector (a new Wine process on a loaded machine takes seconds).
  auto started = std::chrono::steady_clock::now();
  auto result = run_daemon_command_at(with_line, {"daemon", "start"}, 15s);
  ASSERT_FALSE(result);
  // The trailing newline of "still waiting\n" is gone, and the text follows the fixed prefix after
  // ": ".
  EXPECT_EQ(result.error(), "daemon command timed out: still waiting");
  // A bound far above the 15 s time-out catches a run that keeps waiting on the hung process
  // instead of ending at the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  const auto silent = fake_target("timeout-silent", {{"commands", {{"daemon start", {{"hang", true}}}}}});
  // With no stderr, the message is the bare prefix with no colon. A 1 s limit is enough here
  // because no output has to arrive first.
  result = run_daemon_command_at(silent, {"daemon", "start"}, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "daemon command timed out");
  EXPECT_TRUE(leftover_outputs().empty());
}

TEST(DaemonRunner, MissingProgramOrFolderIsNamedWithTheSystemTextAndNoFiles) {
  const auto folder = fakes::scratch("daemon-runner-missing");
  const auto real = fake_target("missing-real", json::object());
  // The first target names a program that does not exist in an existing folder. The second uses
  // the real fake program with a working folder that does not exist.
  const std::pair<DaemonTarget, std::filesystem::path> targets[] = {
      {{folder / "varnimoth.exe", folder, real.environment}, folder / "varnimoth.exe"},
      {{real.program, folder / "no-such-folder", real.environment}, folder / "no-such-folder"},
  };
  for (const auto& [target, missing] : targets) {
    const auto result = run_daemon_command_at(target, {"daemon", "stop"}, 30s);
    ASSERT_FALSE(result);
    // The error names what is missing, then the system's text.
    EXPECT_TRUE(result.error().starts_with("cannot start " + platform::path_to_utf8(target.program))) << result.error();
    // The missing path differs per case (program, then folder), so the text must name that exact
    // path followed by ": " and the system's message.
    EXPECT_NE(result.error().find(platform::path_to_utf8(missing) + ": "), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
    EXPECT_TRUE(leftover_outputs().empty());
  }
}

TEST(DaemonRunner, RunsInTheFolderWithTheGivenEnvironment) {
  const auto log = fakes::scratch("daemon-runner-env-log") / "calls.jsonl";
  auto target = fake_target("env", {{"commands", {{"daemon restart", {{"stdout", "ok"}}}}}});
  // VARNIMOTH_FAKE_LOG tells the fake where to write one JSON line per call, holding its
  // arguments, working folder and environment; the assertions below read that line back.
  target.environment = platform::environment_with(
      platform::environment(),
      {.set = {{"VARNIMOTH_ENV", "staging"}, {"VARNIMOTH_FAKE_LOG", platform::path_to_utf8(log)}}, .removed = {}});
  ASSERT_TRUE(run_daemon_command_at(target, {"daemon", "restart"}, 60s));
  const auto calls = fakes::read_json_lines(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json({"daemon", "restart"}));
  // Both sides go through weakly_canonical so that symlinked, relative or otherwise differently
  // spelled forms of the same folder compare equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(fakes::from_utf8(calls[0]["cwd"].get<std::string>())),
            std::filesystem::weakly_canonical(target.working_folder));
  EXPECT_EQ(calls[0]["env"]["VARNIMOTH_ENV"], "staging");
}

TEST(DaemonRunner, OutputPathsShareOneStem) {
  const auto [out, err] = daemon_output_paths("tmp", 42, 1700000000123456789ull);
  EXPECT_EQ(out.filename(), "varnimoth-daemon-42-1700000000123456789.out");
  EXPECT_EQ(err.filename(), "varnimoth-daemon-42-1700000000123456789.err");
}

// The cases show these rules. Only the part after the last dash of the --version output is
// compared, after trimming surrounding spaces and CRLF. Output with no such suffix is accepted. A
// different suffix yields the fixed message, and a failing --version passes its stderr through as
// the error.
TEST(DaemonRunner, BuildCheckComparesCommitSuffixes) {
  const std::string own = "20261129165533-08a4b0a62c11";
  struct Case {
    const char* name;
    json version;
    std::optional<std::string> error;
  } cases[] = {
      {"same-build", {{"stdout", "  20260101000000-08a4b0a62c11\r\n"}}, std::nullopt},
      {"no-suffix", {{"stdout", "dev-build\n"}}, std::nullopt},
      {"other-build", {{"stdout", "20260101000000-ffffffffffff\n"}}, "接入器正在升级，请稍后再试"},
      {"cannot-run", {{"stderr", "broken install"}, {"exit", 1}}, "broken install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = fake_target(std::string("build-") + c.name, {{"commands", {{"--version", c.version}}}});
    const auto result = check_daemon_build_at(target, own);
    EXPECT_EQ(result.has_value(), !c.error);
    // Compared only when an error was both expected and got. An ok/error mismatch is already
    // reported above, and this guard avoids calling error() on a value.
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

// Stdout is trimmed and parsed as JSON; only a string taskState is returned. A number, non-JSON
// text or a nonzero exit all give nullopt.
TEST(DaemonRunner, TaskStateReadsOnlyAStringField) {
  struct Case {
    const char* name;
    std::string stdout_text;
    std::optional<std::string> state;
  } cases[] = {
      {"string", "  {\"taskState\":\"Running\",\"other\":1}\n", "Running"},
      {"number", "{\"taskState\":3}", std::nullopt},
      {"not-json", "Running", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = fake_target(std::string("task-") + c.name,
                                    {{"commands", {{"daemon status --json", {{"stdout", c.stdout_text}}}}}});
    EXPECT_EQ(daemon_task_state_at(target), c.state);
  }
  const auto failing =
      fake_target("task-failing",
                  {{"commands", {{"daemon status --json", {{"stdout", "{\"taskState\":\"Ready\"}"}, {"exit", 1}}}}}});
  // A nonzero exit discards even well-formed output that holds a string taskState.
  EXPECT_EQ(daemon_task_state_at(failing), std::nullopt);
}

// An explicit run_as_admin decides on its own, even against "HIGHEST". Without it, only the exact
// run level "HIGHEST" turns admin mode on, so "limited", "highest " with a trailing space and no
// level all leave it off.
TEST(DaemonRunner, AdminModeDecisionTable) {
  struct Case {
    std::optional<bool> run_as_admin;
    std::optional<std::string> run_level;
    bool on;
  } cases[] = {
      {false, "HIGHEST", false},  {std::nullopt, "HIGHEST", true},  {std::nullopt, std::nullopt, false},
      {true, std::nullopt, true}, {std::nullopt, "limited", false}, {std::nullopt, "highest ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admin_mode_from(c.run_as_admin, c.run_level), c.on) << c.run_level.value_or("-");
}

// A probe that never turns healthy is called 120 times, each followed by a 250 ms sleep on the
// fake clock. That gives 120 × 250 ms = 30 s, matching the message, so the limit is counted in
// probes, not wall time.
TEST(DaemonRunner, HealthWaitCountsProbesNotTime) {
  int probes = 0;
  fakes::FakeClock clock;
  HealthWait never{[&] {
                     ++probes;
                     return connector::DaemonStatusProbe{};
                   },
                   clock.clock()};
  const auto failed = wait_daemon_healthy(never);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Daemon health did not become ready within 30 seconds");
  EXPECT_EQ(probes, 120);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(120, 250ms));

  probes = 0;
  fakes::FakeClock untouched;
  // Copying the first wait and then replacing its clock and probe keeps any other settings
  // unchanged between the two runs.
  HealthWait healthy = never;
  healthy.clock = untouched.clock();
  healthy.inspect = [&] {
    ++probes;
    connector::DaemonStatusProbe p;
    p.status_ok = true;
    return p;
  };
  // A healthy first probe returns at once: one probe and no sleep recorded on the fresh clock.
  EXPECT_TRUE(wait_daemon_healthy(healthy));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(untouched.sleeps().empty());
}

// The start callback may run only when there is no quit marker, the probe reports the connector
// configured and it is not already healthy. A start failure's text becomes the result's error, and
// the three skip cases succeed without starting.
TEST(DaemonRunner, StartsOnlyAConfiguredUnhealthyConnectorWithoutQuitMarker) {
  const auto folder = fakes::scratch("daemon-runner-ensure");
  struct Case {
    const char* name;
    bool marker, configured, healthy, start_fails;
    int starts;
    std::optional<std::string> error;
  } cases[] = {
      {"quit-marker", true, true, false, false, 0, std::nullopt},
      {"not-configured", false, false, false, false, 0, std::nullopt},
      {"already-healthy", false, true, true, false, 0, std::nullopt},
      {"started", false, true, false, false, 1, std::nullopt},
      {"start-fails", false, true, false, true, 1, "access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker path is per case name, so the file written for "quit-marker" does not stop the
    // later cases.
    const auto marker = folder / (std::string(c.name) + ".quit");
    if (c.marker) {
      // write_file reports success as a false (empty) result, so ASSERT_FALSE checks that the
      // marker was written.
      ASSERT_FALSE(platform::write_file(marker, "quit\n"));
    }
    int starts = 0;
    const auto result = ensure_daemon_started_with({marker,
                                                    [&] {
                                                      connector::DaemonStatusProbe p;
                                                      p.configured = c.configured;
                                                      p.status_ok = c.healthy;
                                                      return p;
                                                    },
                                                    [&]() -> DaemonResult {
                                                      ++starts;
                                                      if (c.start_fails)
                                                        return std::unexpected(std::string("access denied"));
                                                      return std::string("started\n");
                                                    }});
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(result.has_value(), !c.error);
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

// The answer is yes when membership is true or the token is filtered. An unknown membership counts
// as no unless the token is filtered.
TEST(DaemonRunner, AdministratorsMemberIncludesFilteredAdministrators) {
  struct Case {
    std::optional<bool> member;
    bool filtered;
    bool answer;
  } cases[] = {{true, false, true},
               {false, true, true},
               {std::nullopt, true, true},
               {false, false, false},
               {std::nullopt, false, false}};
  for (const auto& c : cases)
    EXPECT_EQ(administrators_member_from({c.member, c.filtered}), c.answer)
        << c.member.value_or(false) << c.member.has_value() << c.filtered;
}

}  // namespace
}  // namespace vdesk::gui
