// Runtime file, readiness probe and health gate against a loopback status
// endpoint, with a fake clock so gate scenarios take milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "fakes/fake_clock.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "host/running_build.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeClock;

// Two distinct build ids, so the probe and gate cases can check a reported build against a
// different expected one.
constexpr const char* kBuild = "20261129165533-08a4b0a62c11";
constexpr const char* kOther = "20261201000000-abcdefabcdef";

// Writes the runtime file under the fixed name the code under test reads in root; write_file
// returns a falsy value on success, so any error fails the test at once.
void write_runtime(const fs::path& root, const std::string& text) {
  ASSERT_FALSE(platform::write_file(root / "daemon.runtime.json", text));
}

// Builds a status answer by plain concatenation with no escaping, so callers pass only simple ids;
// the probe cases change one field at a time: status, instanceId, buildId or register state.
std::string status_body(std::string_view status, std::string_view instance, std::string_view build,
                        std::string_view register_state) {
  return R"({"status":")" + std::string(status) + R"(","instanceId":")" + std::string(instance) + R"(","buildId":")" +
         std::string(build) + R"(","computerControl":{"register":{"state":")" + std::string(register_state) +
         R"("}},"elevated":false})";
}

// Trailing blanks keep the JSON valid while giving it an exact byte count; resize would cut a
// longer body, so callers ask for a size at least as long as the body.
std::string padded(std::string body, std::size_t size) {
  body.resize(size, ' ');
  return body;
}

// A connector's status endpoint whose answer the test chooses per probe.
class StatusEndpoint {
 public:
  using Answer = std::function<std::pair<int, std::string>(int probe)>;
  // The answer callback is called once for each request, with the zero-based number of that
  // request.
  explicit StatusEndpoint(Answer answer) : answer_(std::move(answer)) {}
  int port() const { return server_.port(); }
  int probes() const { return probes_; }
  // Points a runtime file at this endpoint's port; the default instance "inst-1" is the one the
  // status answers use, so only a case that changes it is judged as another instance.
  void runtime_file(const fs::path& root, std::string_view instance = "inst-1") const {
    write_runtime(root, R"({"port":)" + std::to_string(port()) + R"(,"instanceId":")" + std::string(instance) +
                            R"(","pid":42,"buildId":"x"})");
  }

 private:
  Answer answer_;
  // Atomic because the handler runs on the server's thread while the test reads probes() on its
  // own.
  std::atomic<int> probes_{0};
  // Declared last, so answer_ and probes_ exist before the handler is registered and are destroyed
  // only after server_.
  fakes::LoopbackServer server_{[this](httplib::Server& http) {
    http.Get("/api/daemon/status", [this](const httplib::Request&, httplib::Response& res) {
      // The post-increment passes the count before it grows, so the first request sees 0 and
      // "probe == 3" is the fourth request.
      const auto [status, body] = answer_(probes_++);
      res.status = status;
      res.set_content(body, "application/json");
    });
  }};
};

// A fresh fake clock and session for each case, so the sleeps recorded belong to that case alone;
// value() requires open to succeed.
struct Host {
  FakeClock clock;
  HostSession session;
  // The session is built from clock, which is declared first and so already exists.
  Host() : session(HostSession::open({}, clock.clock()).value()) {}
};

TEST(RunningBuild, RuntimeFile) {
  const fs::path root = fakes::scratch("running_build/runtime");
  // A missing file or folder is no error: the result holds an empty optional.
  EXPECT_EQ(read_runtime_state(root), std::nullopt);
  EXPECT_EQ(read_runtime_state(root / "missing-folder"), std::nullopt);

  write_runtime(root, R"({"port":0,"instanceId":"a"})");
  EXPECT_EQ(read_runtime_state(root).error(), "runtime state has no valid port");

  const std::string path_text = platform::path_to_utf8(root / "daemon.runtime.json");
  // A lone 0xff byte is not valid UTF-8, so the read fails even though port 1 is valid, and the
  // error names the file's path.
  write_runtime(root, "{\"port\":1,\"instanceId\":\"\xff\"}");
  EXPECT_EQ(read_runtime_state(root).error(), "read " + path_text + " failed: stream did not contain valid UTF-8");

  fs::remove(root / "daemon.runtime.json");
  // A folder in the file's place fails the read; the text after the path differs by platform, so
  // only the prefix is checked.
  fs::create_directory(root / "daemon.runtime.json");
  const auto folder = read_runtime_state(root);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("read " + path_text + " failed: ")) << folder.error();
  fs::remove(root / "daemon.runtime.json");

  write_runtime(root, R"({"port":8080,"instanceId":"a","pid":7})");
  const auto state = read_runtime_state(root);
  // Both levels must hold: the read succeeded and a file was there.
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ((*state)->port, 8080);
  EXPECT_EQ((*state)->pid, 7u);
}

TEST(RunningBuild, Probe) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> build;
    std::optional<std::string> error;
  };
  // Only a 200 answer saying ok, with the runtime file's instance and a registered state, yields a
  // build; any other answer gives no build and no error, while a body that is not an object is an
  // error.
  const Case cases[] = {
      {"ready", 200, status_body("ok", "inst-1", kBuild, "registered"), kBuild, {}},
      {"503", 503, status_body("ok", "inst-1", kBuild, "registered"), {}, {}},
      {"not ok", 200, status_body("starting", "inst-1", kBuild, "registered"), {}, {}},
      {"another instance", 200, status_body("ok", "inst-0", kBuild, "registered"), {}, {}},
      {"not registered", 200, status_body("ok", "inst-1", kBuild, "connecting"), {}, {}},
      {"array", 200, "[]", {}, "daemon status is not an object"},
      // A ready answer padded with blanks: read up to the cap, never past it.
      {"at the cap", 200, padded(status_body("ok", "inst-1", kBuild, "registered"), kMaxAnswerBytes), kBuild, {}},
      {"past the cap", 200, padded(status_body("ok", "inst-1", kBuild, "registered"), kMaxAnswerBytes + 1), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fakes::scratch("running_build/probe");
    // Each case gets its own endpoint on its own port and rewrites the runtime file to point at
    // it.
    StatusEndpoint endpoint([&](int) { return std::pair{c.status, c.body}; });
    endpoint.runtime_file(root);
    Host host;
    const auto probe = probe_running_build(host.session, root);
    if (c.error) {
      ASSERT_FALSE(probe.has_value());
      EXPECT_EQ(probe.error(), *c.error);
    } else {
      ASSERT_TRUE(probe.has_value()) << probe.error();
      EXPECT_EQ(*probe, c.build);
    }
  }

  // No runtime file: no request at all; a stale file whose port is closed: not ready.
  const fs::path root = fakes::scratch("running_build/stale");
  Host host;
  // The endpoint is destroyed when its block ends, so the stale file written below names a port
  // whose server has stopped.
  int closed_port = 0;
  {
    StatusEndpoint endpoint([](int) { return std::pair{200, std::string("{}")}; });
    // No runtime file has been written yet, so the probe sends no request at all.
    EXPECT_EQ(probe_running_build(host.session, root), std::nullopt);
    EXPECT_EQ(endpoint.probes(), 0);
    closed_port = endpoint.port();
  }
  write_runtime(root, R"({"port":)" + std::to_string(closed_port) + R"(,"instanceId":"inst-1"})");
  EXPECT_EQ(probe_running_build(host.session, root), std::nullopt);
}

TEST(RunningBuild, HealthGate) {
  const auto ready = [](const char* build) {
    return [build](int) { return std::pair{200, status_body("ok", "inst-1", build, "registered")}; };
  };
  struct Case {
    const char* name;
    StatusEndpoint::Answer answer;
    std::optional<std::string> expected;
    std::uint64_t stable, extra;
    bool passes;
    int probes;  // at 0, 1000, 2000, ... ms
  };
  // Probes come every 1000 ms and fail at stable + extra; for example 5000 + 20000 gives probes at
  // 0 to 25000 ms, 26 in all, while a ready build passes at 5000 ms after 6 probes.
  const Case cases[] = {
      {"ready from the start", ready(kBuild), kBuild, 5000, 20000, true, 6},
      {"any build when none is expected", ready(kOther), std::nullopt, 5000, 20000, true, 6},
      {"another build than expected", ready(kOther), kBuild, 5000, 20000, false, 26},
      {"one bad answer restarts the count",
       [&](int probe) {
         // The fourth probe, at 3000 ms, fails; readiness restarts at 4000 ms and holds 5000 ms at
         // 9000 ms, so there are 10 probes.
         return probe == 3 ? std::pair{503, std::string("{}")}
                           : std::pair{200, status_body("ok", "inst-1", kBuild, "registered")};
       },
       kBuild, 5000, 20000, true, 10},
      {"healthy too late to hold",
       [&](int probe) {
         // Ready only from 22000 ms, it would need until 27000 ms, past the 25000 ms deadline, so
         // the gate fails after 26 probes.
         return probe < 22 ? std::pair{503, std::string("{}")}
                           : std::pair{200, status_body("ok", "inst-1", kBuild, "registered")};
       },
       kBuild, 5000, 20000, false, 26},
      {"the long gate", ready(kBuild), kBuild, 30000, 60000, true, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fakes::scratch("running_build/gate");
    StatusEndpoint endpoint(c.answer);
    endpoint.runtime_file(root);
    Host host;
    // An empty expected build means any build may pass.
    const auto expected = c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt;
    EXPECT_EQ(wait_health_gate(host.session, root, expected, c.stable, c.extra, {}),
              c.passes ? GateResult::Passed : GateResult::Failed);
    EXPECT_EQ(endpoint.probes(), c.probes);
    // Each probe but the last is followed by one 1000 ms pause.
    EXPECT_EQ(host.clock.sleeps(), std::vector<std::chrono::milliseconds>(c.probes - 1, 1000ms));
  }

  // No runtime file at all, and a probe that keeps failing: fails at the deadline.
  const fs::path root = fakes::scratch("running_build/gate-none");
  Host host;
  // Every probe fails without a runtime file, yet the gate waits out the full 25000 ms: 26 probes
  // and 25 sleeps.
  EXPECT_EQ(wait_health_gate(host.session, root, std::nullopt, 5000, 20000, {}), GateResult::Failed);
  EXPECT_EQ(host.clock.sleeps().size(), 25u);
  // Port 0 makes the runtime file unreadable; the gate treats that as a failure too.
  write_runtime(root, R"({"port":0,"instanceId":"a"})");
  Host broken;
  EXPECT_EQ(wait_health_gate(broken.session, root, std::nullopt, 5000, 20000, {}), GateResult::Failed);
}

// The quit marker's case: asked before each probe, it ends the gate at once,
// whatever the probes were saying.
TEST(RunningBuild, InterruptedGateStopsJudging) {
  const fs::path root = fakes::scratch("running_build/interrupted");
  const auto ready = [](int) { return std::pair{200, status_body("ok", "inst-1", kBuild, "registered")}; };
  const auto down = [](int) { return std::pair{503, std::string("{}")}; };
  struct Case {
    const char* name;
    StatusEndpoint::Answer answer;
    int asked_before_yes;  // how many times it says no first
  };
  // With 3, the check says no three times, so three probes run and the fourth check ends the gate;
  // with 0 it ends before any probe.
  const Case cases[] = {{"ready build", ready, 3}, {"unready build", down, 3}, {"at once", ready, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusEndpoint endpoint(c.answer);
    endpoint.runtime_file(root);
    Host host;
    int asked = 0;
    // The post-increment compares the count from before this call.
    EXPECT_EQ(wait_health_gate(host.session, root, kBuild, 5000, 20000, [&] { return asked++ == c.asked_before_yes; }),
              GateResult::Interrupted);
    EXPECT_EQ(endpoint.probes(), c.asked_before_yes);
  }
}

// The build of a connector just started: asked until it answers, within the limit.
TEST(RunningBuild, AwaitRunningBuild) {
  const fs::path root = fakes::scratch("running_build/await");
  {
    StatusEndpoint endpoint([](int probe) {
      return probe < 3 ? std::pair{503, std::string("{}")}
                       : std::pair{200, status_body("ok", "inst-1", kBuild, "registered")};
    });
    endpoint.runtime_file(root);
    Host host;
    EXPECT_EQ(await_running_build(host.session, root, 10s), std::optional<std::string>(kBuild));
    EXPECT_EQ(endpoint.probes(), 4);
    EXPECT_EQ(host.clock.sleeps(), std::vector<std::chrono::milliseconds>(3, 1000ms));
  }
  {
    // Never ready: the probe made exactly at the 10 s limit still counts, so there are 11 probes.
    StatusEndpoint endpoint([](int) { return std::pair{503, std::string("{}")}; });
    endpoint.runtime_file(root);
    Host host;
    EXPECT_EQ(await_running_build(host.session, root, 10s), std::nullopt);
    EXPECT_EQ(endpoint.probes(), 11);  // at 0 to 10 s
  }
}

TEST(RunningBuild, SlowProbesCountAgainstTheDeadline) {
  // Each probe takes 2 s on the host's clock: the 5 s hold is reached at the
  // third probe (at 0, 3000 and 6000 ms), not the sixth.
  const fs::path root = fakes::scratch("running_build/slow");
  Host host;
  // The handler captures host by reference, so host is declared first and outlives the endpoint.
  StatusEndpoint endpoint([&](int) {
    // Moving the host's clock inside the handler makes each probe take 2000 ms of gate time, added
    // to the 1000 ms pause.
    host.clock.advance(2000ms);
    return std::pair{200, status_body("ok", "inst-1", kBuild, "registered")};
  });
  endpoint.runtime_file(root);
  EXPECT_EQ(wait_health_gate(host.session, root, kBuild, 5000, 20000, {}), GateResult::Passed);
  EXPECT_EQ(endpoint.probes(), 3);
}

}  // namespace
}  // namespace vdesk::host
