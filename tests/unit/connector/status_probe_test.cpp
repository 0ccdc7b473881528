// The local status probe against a loopback endpoint: lenient file readers,
// the early results, the live document and the time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "connector/status_probe.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/system.h"

namespace vdesk::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& root, const char* name, const std::string& text) {
  ASSERT_FALSE(platform::write_file(root / name, text));
}

std::string runtime(int port, std::optional<std::uint32_t> pid, const char* instance = "\"inst-1\"") {
  std::string s = R"({"port":)" + std::to_string(port) + R"(,"instanceId":)" + instance;
  if (pid) s += R"(,"pid":)" + std::to_string(*pid);
  return s + "}";
}

// An endpoint whose status and body the test sets; `delay` holds the answer
// back until the endpoint is torn down or the delay passes.
class Endpoint {
 public:
  ~Endpoint() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closed_.notify_all();
  }
  int port() const { return server_.port(); }
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  bool closing_ = false;
  fakes::LoopbackServer server_{[this](httplib::Server& http) {
    http.Get("/api/daemon/status", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mutex_);
        closed_.wait_for(lock, delay, [this] { return closing_; });
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }};
};

// Cases that are not about the probe's time bound give a loaded machine (and
// Wine's HTTP client) room; the bound itself is judged on its own below.
DaemonStatusProbe probe(const fs::path& root) {
  return probe_daemon_status(root, platform::make_http_client(), StatusProbeLimits{60s, 90s});
}

TEST(StatusProbe, LenientReaders) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case config_cases[] = {
      {"{}", true},
      {R"( {"serverUrl":"https://a","computerId":7,"other":[1]} )", true},
      {R"(["https://a",7])", true},
      {R"([null,null])", true},
      {R"(["https://a",7,1])", false},
      {R"({"computerId":"7"})", false},
      {R"({"computerId":-1})", false},
      {R"({"computerId":1.0})", false},
      {R"({"serverUrl":"a","serverUrl":"b"})", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"text\"", false},
      {"null", false},
  };
  for (const auto& c : config_cases) EXPECT_EQ(read_daemon_config_file(c.text).has_value(), c.ok) << c.text;
  const auto config = read_daemon_config_file(R"(["https://a",18446744073709551615])");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server_url, "https://a");
  EXPECT_EQ(config->computer_id, 18446744073709551615ull);

  const Case runtime_cases[] = {
      {R"({"port":65535,"pid":4294967295})", true},
      {R"([1,"i",2,"b"])", true},
      {R"([1,"i",2])", false},
      {R"({"port":65536})", false},
      {R"({"pid":4294967296})", false},
      {R"({"instanceId":3})", false},
      {R"({"port":1e3})", false},
  };
  for (const auto& c : runtime_cases) EXPECT_EQ(read_runtime_state_file(c.text).has_value(), c.ok) << c.text;
  const auto state = read_runtime_state_file(R"({"port":0,"instanceId":null,"pid":9,"buildId":"b"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->port, 0);
  EXPECT_EQ(state->instance_id, std::nullopt);
  EXPECT_EQ(state->pid, 9u);
}

TEST(StatusProbe, EarlyResults) {
  const auto me = platform::current_pid();
  struct Case {
    const char* name;
    std::optional<std::string> runtime_text;
    const char* detail;
    bool running;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "daemon runtime state is missing", false},
      {"unreadable", std::string("{\"port\":70000}"), "daemon runtime state is missing", false},
      {"no-pid", runtime(1, std::nullopt), "daemon process is not running", false},
      {"dead-pid", runtime(1, 4000000000u), "daemon process is not running", false},
      {"no-port", R"({"pid":)" + std::to_string(me) + "}", "daemon runtime state has no port", true},
  };
  for (const auto& c : cases) {
    const fs::path root = fakes::scratch(std::string("status_probe/") + c.name);
    put(root, "daemon-config.json", R"({"serverUrl":"https://s","computerId":5})");
    if (c.runtime_text) put(root, "daemon.runtime.json", *c.runtime_text);
    const auto r = probe(root);
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.process_running, c.running) << c.name;
    EXPECT_FALSE(r.status_ok);
    EXPECT_TRUE(r.configured);
    EXPECT_EQ(r.server_url, "https://s");
    EXPECT_EQ(r.computer_id, 5u);
    EXPECT_EQ(r.instance_id, std::nullopt);
    EXPECT_EQ(r.elevated, std::nullopt);
  }

  // A closed port: the HTTP client's own failure text, the process still counted as running.
  int closed_port = 0;
  { closed_port = Endpoint().port(); }
  const fs::path root = fakes::scratch("status_probe/closed");
  put(root, "daemon.runtime.json", runtime(closed_port, me));
  const auto r = probe(root);
  EXPECT_TRUE(r.process_running);
  EXPECT_FALSE(r.status_ok);
  EXPECT_FALSE(r.configured);
  EXPECT_FALSE(r.detail.empty());
  EXPECT_EQ(r.detail.find("loopback status"), std::string::npos) << r.detail;
}

TEST(StatusProbe, LiveDocument) {
  const auto me = platform::current_pid();
  Endpoint ep;
  const std::string full =
      R"({"status":"ok","instanceId":"inst-1","buildId":"b-1","elevated":true,)"
      R"("computerControl":{"configuration":{"valid":false,"serverUrl":"https://live","computerId":9},)"
      R"("register":{"state":"registered"}}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* instance;  // in the runtime file
    std::string detail;
    bool ok;
  };
  const Case cases[] = {
      {"full", 200, full, "\"inst-1\"", full, true},
      {"503", 503, full, "\"inst-1\"", "loopback status returned HTTP 503", false},
      {"204", 204, "", "\"inst-1\"", "loopback status returned HTTP 204", false},
      {"text", 200, "not json", "\"inst-1\"", "not json", false},
      {"other-instance", 200, full, "\"inst-2\"", "daemon runtime state does not match the live instance", false},
      {"no-runtime-instance", 200, full, "null", full, true},
      {"capital-ok", 200, R"({"status":"OK"})", "\"inst-1\"", R"({"status":"OK"})", false},
  };
  for (const auto& c : cases) {
    const fs::path root = fakes::scratch(std::string("status_probe/") + c.name);
    put(root, "daemon-config.json", R"({"serverUrl":"https://file","computerId":5})");
    put(root, "daemon.runtime.json", runtime(ep.port(), me, c.instance));
    ep.status = c.status;
    ep.body = c.body;
    const auto r = probe(root);
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.status_ok, c.ok) << c.name;
    EXPECT_TRUE(r.process_running) << c.name;
  }

  const fs::path root = fakes::scratch("status_probe/fields");
  put(root, "daemon-config.json", R"({"serverUrl":"https://file","computerId":5})");
  put(root, "daemon.runtime.json", runtime(ep.port(), me, "null"));
  ep.status = 200;
  ep.body = full;
  auto r = probe(root);
  EXPECT_FALSE(r.configured);  // the live `valid` wins over the file
  EXPECT_EQ(r.server_url, "https://live");
  EXPECT_EQ(r.computer_id, 9u);
  EXPECT_EQ(r.register_state, "registered");
  EXPECT_EQ(r.instance_id, "inst-1");
  EXPECT_EQ(r.build_id, "b-1");
  EXPECT_EQ(r.elevated, true);

  // Values of the wrong kind leave the file's.
  ep.body = R"({"status":"ok","computerControl":{"configuration":{"valid":"yes","computerId":-3}}})";
  r = probe(root);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.server_url, "https://file");
  EXPECT_EQ(r.computer_id, 5u);
  EXPECT_EQ(r.register_state, std::nullopt);
  EXPECT_EQ(r.elevated, std::nullopt);
}

TEST(StatusProbe, SlowEndpointIsBounded) {
  Endpoint ep;
  ep.delay = 20s;
  ep.body = R"({"status":"ok"})";
  const fs::path root = fakes::scratch("status_probe/slow");
  put(root, "daemon.runtime.json", runtime(ep.port(), platform::current_pid()));
  const auto start = std::chrono::steady_clock::now();
  const auto r = probe_daemon_status(root, platform::make_http_client());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 6s);  // about 2 s; room for a loaded machine
  EXPECT_GE(took, 1s);
  EXPECT_TRUE(r.process_running);
  EXPECT_FALSE(r.status_ok);
  EXPECT_FALSE(r.detail.empty());
}

}  // namespace
}  // namespace vdesk::connector
