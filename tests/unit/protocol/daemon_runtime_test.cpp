/*
 * Tests the daemon's runtime helpers. parse_runtime_state reads port, instanceId and an optional
 * pid. parse_daemon_status reads a status body leniently, and ready_build_id decides from it
 * whether the expected instance is ready. health_gate_step turns timed health samples into Wait,
 * Pass or Fail, reading and updating the run start kept in the HealthGate value between calls.
 * Small checks cover the build id form, build id comparison and upgrade staging names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnimoth/protocol/daemon_runtime.h"

namespace varnimoth::protocol {
namespace {

TEST(RuntimeState, ReadsPortInstanceAndPid) {
  // Both upper limits are accepted: port 65535 and pid 2^32 − 1. Unknown keys such as buildId are
  // ignored, and the expected value is written as {instanceId, pid, port}.
  auto state = parse_runtime_state(R"({"port":65535,"instanceId":"i-1","pid":4294967295,"buildId":"x"})");
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(*state, (DaemonRuntimeState{"i-1", 4294967295u, 65535}));

  // A pid that is zero, negative, past 32 bits, a string, written with a fraction, or null becomes
  // nullopt instead of failing the parse.
  for (const char* pid : {"0", "-5", "4294967296", "\"12\"", "1.0", "null"}) {
    auto no_pid = parse_runtime_state(std::string(R"({"port":1,"instanceId":"i","pid":)") + pid + "}");
    ASSERT_TRUE(no_pid.has_value()) << pid;
    EXPECT_EQ(no_pid->pid, std::nullopt) << pid;
  }
}

TEST(RuntimeState, NamesTheFirstFault) {
  const std::string kind = "InvalidRuntimeState";
  // Port is checked before instanceId. Port must be an integer from 1 to 65535 written without a
  // fraction, so 8080.0 fails even though it is whole. instanceId must be a non-empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "runtime state must be an object"},
      {R"({"instanceId":"i"})", "runtime state has no valid port"},
      {"{}", "runtime state has no valid port"},
      {R"({"port":0,"instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":65536,"instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":-1,"instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":8080.5,"instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":8080.0,"instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":"8080","instanceId":"i"})", "runtime state has no valid port"},
      {R"({"port":8080})", "runtime state has no instanceId"},
      {R"({"port":8080,"instanceId":""})", "runtime state has no instanceId"},
      {R"({"port":8080,"instanceId":7})", "runtime state has no instanceId"},
  };
  for (const auto& [text, message] : cases) {
    auto result = parse_runtime_state(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), (ProtocolError{kind, message})) << text;
  }
  // Truncated JSON gives the same kind; its message isn't pinned.
  auto syntax = parse_runtime_state("{\"port\":");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, kind);
}

TEST(DaemonStatus, ReadsWhatIsThereAndNothingFails) {
  // The last field comes from computerControl.register.state. Extra keys such as configuration and
  // elevated are ignored, and an empty buildId stays "" rather than becoming absent.
  auto full = parse_daemon_status(
      R"({"status":"ok","instanceId":"i","buildId":"","computerControl":{"register":{"state":"registered"},"configuration":{}},"elevated":false})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (DaemonStatus{"ok", "i", "", "registered"}));

  // Wrong types or missing pieces never fail the parse: status falls back to an empty string and
  // the optional fields to nullopt. A computerControl of the wrong shape at any level leaves the
  // result at DaemonStatus{}.
  const std::pair<const char*, DaemonStatus> cases[] = {
      {"{}", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"status":1,"instanceId":null,"buildId":2})", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"computerControl":"registered"})", {}},
      {R"({"computerControl":{"register":"registered"}})", {}},
      {R"({"computerControl":{"register":{}}})", {}},
      {R"({"computerControl":{"register":{"state":1}}})", {}},
  };
  for (const auto& [body, status] : cases) {
    auto result = parse_daemon_status(body);
    ASSERT_TRUE(result.has_value()) << body;
    EXPECT_EQ(*result, status) << body;
  }
  // Only a body that isn't an object, or doesn't parse, fails as InvalidDaemonStatus; an empty
  // string counts as not parsing.
  EXPECT_EQ(parse_daemon_status("[]").error(),
            (ProtocolError{"InvalidDaemonStatus", "daemon status is not an object"}));
  EXPECT_EQ(parse_daemon_status("").error().kind, "InvalidDaemonStatus");
}

// The build id is returned only when status is exactly "ok", registerState is exactly
// "registered", instanceId equals the expected one, and buildId is present, with case-sensitive
// comparisons. An empty buildId still counts and comes back as "".
TEST(ReadyBuildId, RequiresEveryConditionExactly) {
  const DaemonStatus ready{"ok", "i-1", "20260101000000-abcdefabcdef", "registered"};
  EXPECT_EQ(ready_build_id(ready, "i-1"), "20260101000000-abcdefabcdef");
  EXPECT_EQ(ready_build_id(DaemonStatus{"ok", "i-1", "", "registered"}, "i-1"), "");

  // Six copies of the ready status each break exactly one condition.
  std::vector<DaemonStatus> not_ready(6, ready);
  not_ready[0].status = "OK";
  not_ready[1].registerState = "Registered";
  not_ready[2].instanceId = "i-2";
  not_ready[3].instanceId.reset();
  not_ready[4].buildId.reset();
  not_ready[5].registerState.reset();
  for (const auto& status : not_ready) EXPECT_EQ(ready_build_id(status, "i-1"), std::nullopt);
  // An empty expected instance does not match a status that has no instanceId.
  EXPECT_EQ(ready_build_id(DaemonStatus{}, ""), std::nullopt);
}

// Steps a fresh gate through (time, healthy) samples and collects the answers.
std::vector<GateStep> run_gate(std::uint64_t hold, std::uint64_t deadline,
                               const std::vector<std::pair<std::uint64_t, bool>>& samples) {
  // The gate starts with no healthy run. Fields are given as run start, deadline, hold, matching
  // the healthy_since read in the next test.
  HealthGate gate{std::nullopt, deadline, hold};
  std::vector<GateStep> steps;
  for (auto [now, healthy] : samples) steps.push_back(health_gate_step(gate, now, healthy));
  return steps;
}

TEST(HealthGate, PassesAfterTheHoldAndFailsAtTheDeadline) {
  using enum GateStep;
  // Pass comes once now minus the run start reaches hold: with hold 5000 and the run starting at
  // 0, 4999 waits and 5000 passes. In the next case the unhealthy sample at 3000 clears the run,
  // it restarts at 4000, and 9000 − 4000 = 5000 passes.
  EXPECT_EQ(run_gate(5000, 25000, {{0, true}, {1000, true}, {4000, true}, {4999, true}, {5000, true}}),
            (std::vector<GateStep>{Wait, Wait, Wait, Wait, Pass}));
  // An unhealthy sample restarts the count.
  EXPECT_EQ(run_gate(5000, 25000, {{0, true}, {2000, true}, {3000, false}, {4000, true}, {8999, true}, {9000, true}}),
            (std::vector<GateStep>{Wait, Wait, Wait, Wait, Wait, Pass}));
  // Fail begins exactly at the deadline, 25000, and repeats for later samples.
  EXPECT_EQ(run_gate(5000, 25000, {{0, false}, {24999, false}, {25000, false}, {30000, false}}),
            (std::vector<GateStep>{Wait, Wait, Fail, Fail}));
  // A healthy run that cannot hold long enough before the deadline fails.
  EXPECT_EQ(run_gate(5000, 25000, {{22000, true}, {24000, true}, {25000, true}}),
            (std::vector<GateStep>{Wait, Wait, Fail}));
  // Zero hold passes on the first healthy sample, even past the deadline.
  EXPECT_EQ(run_gate(0, 10, {{20, true}}), (std::vector<GateStep>{Pass}));
  // A clock that goes backwards counts as no time held.
  EXPECT_EQ(run_gate(5000, 25000, {{6000, true}, {1000, true}}), (std::vector<GateStep>{Wait, Wait}));
}

// Healthy samples at 100 and 1100 keep the run start at the first one, 100; an unhealthy sample
// clears it to nullopt.
TEST(HealthGate, KeepsTheRunStartInTheGate) {
  HealthGate gate{std::nullopt, 90000, 30000};
  health_gate_step(gate, 100, true);
  health_gate_step(gate, 1100, true);
  EXPECT_EQ(gate.healthy_since, 100u);
  health_gate_step(gate, 2100, false);
  EXPECT_EQ(gate.healthy_since, std::nullopt);
}

// A build id is 14 decimal digits, a hyphen, then 12 hex digits in either case. Any other length,
// separator, stray character or trailing space fails, as does the empty string.
TEST(BuildIds, RecogniseTheForm) {
  for (const char* id : {"20261129165533-08a4b0a62c11", "20261129165533-08A4B0A62C11", "00000000000000-000000000000"}) {
    EXPECT_TRUE(is_build_id(id)) << id;
  }
  for (const char* id : {"2026112916553-08a4b0a62c11", "202611291655330-8a4b0a62c11", "202611291655333-08a4b0a62c11",
                         "20261129165533_08a4b0a62c11", "20261129165533-08a4b0a62c1g", "2026112916553a-08a4b0a62c11",
                         "20261129165533-08a4b0a62c11 ", ""}) {
    EXPECT_FALSE(is_build_id(id)) << id;
  }
}

// Same needs byte-equal values, even non-build-ids like "dev" or empty strings. Different needs
// two valid build ids that differ, so letter case counts. Any other mix, or a missing side, gives
// Unknown.
TEST(BuildIds, Compare) {
  using enum BuildIdComparison;
  const std::string a = "20261129165533-08a4b0a62c11";
  const std::string b = "20261201000000-08a4b0a62c12";
  EXPECT_EQ(compare_build_ids(a, a), Same);
  EXPECT_EQ(compare_build_ids("dev", "dev"), Same);
  EXPECT_EQ(compare_build_ids("", ""), Same);
  EXPECT_EQ(compare_build_ids(a, b), Different);
  EXPECT_EQ(compare_build_ids(a, "20261129165533-08A4B0A62C11"), Different);
  EXPECT_EQ(compare_build_ids(a, "dev"), Unknown);
  EXPECT_EQ(compare_build_ids(std::nullopt, a), Unknown);
  EXPECT_EQ(compare_build_ids(a, std::nullopt), Unknown);
  EXPECT_EQ(compare_build_ids(std::nullopt, std::nullopt), Unknown);
}

// A name qualifies only by starting with the exact prefix of the first case, trailing hyphen
// included. Nothing after the prefix is required, and letter case and the leading dot both count.
TEST(StagingNames, MatchThePrefixExactly) {
  EXPECT_TRUE(is_upgrade_staging_name(".varnimoth-upgrade-"));
  EXPECT_TRUE(is_upgrade_staging_name(".varnimoth-upgrade-123-456"));
  EXPECT_TRUE(is_upgrade_staging_name(".varnimoth-upgrade-package-1-2"));
  EXPECT_FALSE(is_upgrade_staging_name(".varnimoth-upgrade"));
  EXPECT_FALSE(is_upgrade_staging_name(".Varnimoth-upgrade-1"));
  EXPECT_FALSE(is_upgrade_staging_name("varnimoth-upgrade-1"));
  EXPECT_FALSE(is_upgrade_staging_name(""));
}

}  // namespace
}  // namespace varnimoth::protocol
