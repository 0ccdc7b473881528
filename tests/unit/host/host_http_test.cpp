// The host's session and desktop/sync against the fake platform server, with
// a fake clock for the retry pause and budget.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/server/fake_platform_server.h"
#include "host/host_http.h"
#include "varnimoth/protocol/desktop_sync.h"

namespace vdesk::host {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::FakePlatformServer;
using fakes::Package;
using fakes::PackageMode;
using fakes::SyncAnswer;
namespace protocol = varnimoth::protocol;

constexpr const char* kToken = "4711.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abc";
constexpr const char* kBuild = "20261129165533-08a4b0a62c11";

protocol::DaemonConfig config_for(const FakePlatformServer& server) { return {server.origin(), kToken, 4711}; }

// Windows twice the product's, which a loaded machine's stalls do not reach;
// a case that must time out in them (a time-out, then an answer) meets an
// answer that never comes (kNever), so it costs one window and a slower
// machine only makes it surer.
HostTimings quick_timings() {
  HostTimings t;
  t.session = {5000ms, 5000ms, 5000ms, 5000ms};
  t.download_receive = 30000ms;
  return t;
}

// A session whose every answer is to time out: short windows for the answer
// (a request with a body waits for it as long as the longer of send and
// receive allow), which a slower machine only makes surer.
HostTimings timing_out() {
  HostTimings t = quick_timings();
  t.session.send = t.session.receive = 400ms;
  return t;
}

// Later than any window here: the server holds the answer until it stops.
constexpr auto kNever = 10min;

// A sync that ended with nothing to do, or, when `error` is given, failed with it.
template <class Outcome>
void expect_no_order_or_error(const Outcome& outcome, const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(outcome->install.has_value());
  } else {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
  }
}

struct Host {
  FakeClock clock;
  HostSession session;
  explicit Host(const HostTimings& timings = quick_timings())
      : session(HostSession::open(timings, clock.clock()).value()) {}
};

TEST(HostHttp, SplitRequestUrl) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case ok[] = {
      {"HTTPS://Host:8443/a/b?x=1&y=2#f", true, "Host", 8443, "/a/b?x=1&y=2"},
      {"http://user:pw@example.com", false, "example.com", 80, "/"},
      {"https://example.com", true, "example.com", 443, "/"},
      {"http://[::1]/x", false, "[::1]", 80, "/x"},
      {"http://[::1]:8080/x", false, "[::1]", 8080, "/x"},
      {"http://host:/x", false, "host:", 80, "/x"},
      {"http://a@b@host:81", false, "host", 81, "/"},
      // The authority ends where the origin checks end it: what follows a
      // "?" or "#" never names the host, and a fragment is never sent.
      {"https://srv.example#@evil.example/pkg", true, "srv.example", 443, "/"},
      {"https://srv.example?@evil.example/pkg", true, "srv.example", 443, "/?@evil.example/pkg"},
      {"http://srv.example:8080?@evil.example:81/pkg", false, "srv.example", 8080, "/?@evil.example:81/pkg"},
      {"http://srv.example#x@evil.example:81", false, "srv.example", 80, "/"},
      {"http://srv.example/pkg?a@evil.example:81#f", false, "srv.example", 80, "/pkg?a@evil.example:81"},
      {"http://srv.example//evil.example/pkg", false, "srv.example", 80, "//evil.example/pkg"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.url);
    const auto t = split_request_url(c.url);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, (RequestTarget{c.secure, c.host, c.port, c.path}));
  }
  const std::pair<const char*, const char*> bad[] = {
      {"http://host:99999/", "invalid URL port: number too large to fit in target type"},
      {"ftp://host/x", "unsupported URL scheme: ftp"},
      {"FTP://host/x", "unsupported URL scheme: ftp"},
      {"http:///path", "invalid URL host: http:///path"},
      {"http://user@/p", "invalid URL host: http://***@/p"},
      // An error text never keeps what may hold a secret.
      {"http://user:SECRET@/p?token=SECRET#frag", "invalid URL host: http://***@/p"},
      {"http://host/pkg x?token=SECRET#frag", "invalid URL: http://host/pkg x"},
      {"http://user:SECRET@host/p\x01kg?token=SECRET", "invalid URL: http://***@host/p\x01kg"},
      {"host/path", "invalid URL: host/path"},
  };
  for (const auto& [url, error] : bad) {
    SCOPED_TRACE(url);
    const auto t = split_request_url(url);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), error);
  }
}

// A control byte, a space or DEL anywhere refuses the URL: cut at a NUL (as a
// C string is) or read past a blank, it names another host than was checked.
TEST(HostHttp, SplitRequestUrlRefusesControlBytes) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "http://evil.example\0.trusted.example/api/daemon/desktop/sync"s,
      "http://trusted.example\0"s,
      "http://trusted.example /x"s,
      "http://trusted.example/x y"s,
      "http://trusted.example/x\r\nX-Injected: 1"s,
      "http://trusted.example\t/x"s,
      "http://trus\nted.example/x"s,
      "http://trusted.example:8\x0b"
      "0/x"s,
      "http://trusted.example/\x7f"s,
      "http://\x01trusted.example/x"s,
      " http://trusted.example/x"s,
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(testing::PrintToString(url));
    const auto t = split_request_url(url);
    ASSERT_FALSE(t.has_value()) << t->host;
    EXPECT_EQ(t.error(), "invalid URL: " + url);
  }
}

// Through the whole request building: the heartbeat to a server URL holding
// a NUL never leaves, and nothing reaches the host before the NUL.
TEST(HostHttp, SyncToAServerUrlWithAControlByteSendsNothing) {
  using namespace std::string_literals;
  FakePlatformServer trusted;
  const std::string server_url = "http://127.0.0.1:"s + std::to_string(trusted.port()) + "\0.trusted.example"s;
  Host host;
  const auto outcome = desktop_sync(host.session, {server_url, kToken, 4711}, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("desktop/sync failed: invalid URL: ")) << outcome.error();
  EXPECT_TRUE(trusted.requests().empty());
}

TEST(HostHttp, SyncRetryRule) {
  const std::string garbage_error = protocol::parse_sync_response("<html>not json</html>", "http://x").error().message;
  const std::string empty_error = protocol::parse_sync_response("", "http://x").error().message;
  struct Case {
    const char* name;
    std::vector<SyncAnswer> script;
    std::size_t posts;
    std::vector<std::chrono::milliseconds> sleeps;
    std::string error;  // empty: "nothing to do"
  };
  const Case cases[] = {
      {"503 twice", {SyncAnswer::http_status(503)}, 2, {1000ms}, "desktop/sync failed: desktop/sync HTTP 503"},
      {"500 then none", {SyncAnswer::http_status(500), SyncAnswer::none()}, 2, {1000ms}, ""},
      {"429 then none", {SyncAnswer::http_status(429), SyncAnswer::none()}, 2, {1000ms}, ""},
      {"401 at once", {SyncAnswer::http_status(401)}, 1, {}, "desktop/sync HTTP 401"},
      {"404 at once", {SyncAnswer::http_status(404)}, 1, {}, "desktop/sync HTTP 404"},
      {"a redirect without a location", {SyncAnswer::http_status(302)}, 1, {}, "desktop/sync HTTP 302"},
      {"not JSON", {SyncAnswer::garbage()}, 1, {}, garbage_error},
      {"empty 200 body", {SyncAnswer{200, "", {}, {}}}, 1, {}, empty_error},
      {"unknown action",
       {SyncAnswer{200, R"({"action":"None"})", {}, {}}},
       1,
       {},
       "desktop/sync response has an unknown action: None"},
      {"a time-out, then none", {SyncAnswer::slow(kNever), SyncAnswer::none()}, 2, {1000ms}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatformServer server;
    server.script_sync(c.script);
    Host host;
    const auto outcome = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
    EXPECT_EQ(server.requests_to(fakes::kSyncPath).size(), c.posts);
    EXPECT_EQ(host.clock.sleeps(), c.sleeps);
    expect_no_order_or_error(outcome, c.error);
  }
}

TEST(HostHttp, SyncGivesUpOnceTheBudgetIsSpent) {
  // A first attempt that takes 8 s gets no second one.
  FakePlatformServer server;
  server.script_sync({SyncAnswer::http_status(503), SyncAnswer::none()});
  Host host;
  server.on_request([&](const fakes::RecordedRequest&) { host.clock.advance(8000ms); });
  const auto outcome = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "desktop/sync failed: desktop/sync HTTP 503");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(host.clock.sleeps().empty());

  // 7.9 s leaves room for the second.
  FakePlatformServer second;
  second.script_sync({SyncAnswer::http_status(503), SyncAnswer::none()});
  Host host2;
  second.on_request([&](const fakes::RecordedRequest&) { host2.clock.advance(7900ms); });
  EXPECT_TRUE(desktop_sync(host2.session, config_for(second), std::nullopt, false, std::nullopt).has_value());
  EXPECT_EQ(second.requests().size(), 2u);
}

TEST(HostHttp, SyncRefusedAndUnreachableServers) {
  Host host;
  protocol::DaemonConfig refused{"not a url", kToken, 4711};
  const auto no_request = desktop_sync(host.session, refused, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(no_request.has_value());
  EXPECT_EQ(no_request.error(), "serverUrl is not a valid URL");
  EXPECT_TRUE(host.clock.sleeps().empty());

  std::string closed_origin;
  {
    FakePlatformServer gone;
    closed_origin = gone.origin();
  }
  const auto unreachable = desktop_sync(host.session, {closed_origin, kToken, 4711}, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("desktop/sync failed: ")) << unreachable.error();
  EXPECT_GT(unreachable.error().size(), std::string("desktop/sync failed: ").size());
  EXPECT_EQ(host.clock.sleeps(), std::vector{1000ms});
}

TEST(HostHttp, SyncRequestAndInstallOrder) {
  FakePlatformServer server;
  const std::string sha(64, 'A');
  server.script_sync({SyncAnswer::install("20261201000000-abcdefabcdef", "/dl/varnimoth.exe", sha)});
  Host host;
  const auto outcome =
      desktop_sync(host.session, config_for(server), std::string(kBuild), true, std::string("gate failed"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->install.has_value());
  EXPECT_EQ(outcome->install->url, server.origin() + "/dl/varnimoth.exe");
  EXPECT_EQ(outcome->install->sha256, std::string(64, 'a'));

  const auto posts = server.requests_to(fakes::kSyncPath);
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  // Header names as the host writes them, the token exactly as stored.
  const std::pair<std::string, std::string> expected_auth{"Authorization", std::string("Computer ") + kToken};
  const std::pair<std::string, std::string> expected_type{"Content-Type", "application/json"};
  EXPECT_NE(std::find(post.headers.begin(), post.headers.end(), expected_auth), post.headers.end());
  EXPECT_NE(std::find(post.headers.begin(), post.headers.end(), expected_type), post.headers.end());
  EXPECT_EQ(post.header("user-agent"), "Varnimoth-Desktop");
  EXPECT_EQ(post.body,
            R"({"installedBuildId":")" + std::string(kBuild) + R"(","status":"failed","lastError":"gate failed"})");
}

TEST(HostHttp, AuthorizationStaysOnItsOrigin) {
  FakePlatformServer other;
  FakePlatformServer same_target;
  struct Case {
    const char* name;
    std::string location;
    FakePlatformServer* target;
    bool keeps_auth;
  };
  const Case cases[] = {
      {"same origin", "/api/daemon/desktop/sync", nullptr, true},
      {"another port", other.origin() + "/api/daemon/desktop/sync", &other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatformServer server;
    server.script_sync({SyncAnswer::redirect(307, c.location), SyncAnswer::none()});
    Host host;
    const auto outcome = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto landed = (c.target ? c.target : &server)->requests_to(fakes::kSyncPath).back();
    EXPECT_EQ(landed.method, "POST");
    EXPECT_EQ(landed.header("authorization").has_value(), c.keeps_auth);
    EXPECT_EQ(landed.header("content-type"), "application/json");
  }
}

TEST(HostHttp, ReportResultDropsTheAnswerAndNeverShowsTheToken) {
  std::vector<std::string> lines;
  const LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  {
    FakePlatformServer server;
    server.script_sync({SyncAnswer::install(kBuild, "/dl/x.exe", std::string(64, 'b'))});
    Host host;
    report_result(host.session, config_for(server), std::string(kBuild), false, std::nullopt, sink);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(lines.empty());
  }
  std::vector<std::string> texts;
  for (const auto& answer :
       {SyncAnswer::http_status(401), SyncAnswer::http_status(503), SyncAnswer::garbage(), SyncAnswer::slow(kNever)}) {
    FakePlatformServer server;
    server.script_sync({answer});
    Host host(answer.delay > 0ms ? timing_out() : quick_timings());
    report_result(host.session, config_for(server), std::nullopt, true, std::string("x"), sink);
    const auto direct = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
    if (!direct) texts.push_back(direct.error());
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "result report failed: desktop/sync HTTP 401");
  texts.insert(texts.end(), lines.begin(), lines.end());
  const std::string secret = std::string(kToken).substr(5);
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

TEST(HostHttp, PackageBodies) {
  FakePlatformServer server;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const auto serve = [&](const char* path, PackageMode mode) {
    server.serve_package(path, Package{bytes, mode, 4096, 1ms});
    return server.origin() + path;
  };
  Host host;
  // A truncated body fails the read with libcurl; WinHTTP may end it quietly
  // short. Either way the bytes are never the whole package.
  struct Case {
    PackageMode mode;
    std::uint16_t status;
    bool same_bytes;
  };
  const Case cases[] = {
      {PackageMode::Whole, 200, true}, {PackageMode::NotFound, 404, false},  {PackageMode::WrongBytes, 200, false},
      {PackageMode::Drip, 200, true},  {PackageMode::Truncated, 200, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = "/dl/p" + std::to_string(n++) + ".exe";
    auto request = open_request(host.session, "GET", serve(path.c_str(), c.mode));
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ((*request)->status(), c.status);
    const auto body = read_body(**request);
    if (c.same_bytes) {
      ASSERT_TRUE(body.has_value()) << body.error();
      EXPECT_EQ(body->size(), bytes.size());
      EXPECT_TRUE(*body == bytes);
    } else {
      EXPECT_TRUE(!body || *body != bytes);
    }
  }
}

TEST(HostHttp, DownloadTimeoutsLastForTheDownloadOnly) {
  FakePlatformServer server;
  // Pieces 700 ms apart: longer than the session's 400 ms (a slower machine
  // only makes them later), far shorter than the download's 30 s.
  server.serve_package("/dl/slow.exe", Package{"abcd", PackageMode::Drip, 2, 700ms});
  const std::string url = server.origin() + "/dl/slow.exe";
  Host host(timing_out());
  const auto read = [&]() -> std::expected<std::string, std::string> {
    auto request = open_request(host.session, "GET", url);
    if (!request) return std::unexpected(request.error());
    return read_body(**request);
  };
  EXPECT_FALSE(read().has_value());
  {
    HostSession::DownloadTimeouts longer(host.session);
    const auto body = read();
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "abcd");
  }
  EXPECT_FALSE(read().has_value());
}

// A "none" answer of exactly `size` bytes: blanks after the JSON.
std::string none_answer_of(std::size_t size) {
  std::string body = R"({"action":"none"})";
  body.resize(size, ' ');
  return body;
}

TEST(HostHttp, SyncAnswersAreCapped) {
  struct Case {
    std::size_t size;
    std::size_t posts;
    std::string error;  // empty: "nothing to do"
  };
  const Case cases[] = {
      {kMaxAnswerBytes, 1, ""},
      // Too large is a failed attempt like a broken read: tried once more.
      {kMaxAnswerBytes + 1, 2, "desktop/sync failed: response body is larger than 1048576 bytes"},
      {16 * kMaxAnswerBytes, 2, "desktop/sync failed: response body is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FakePlatformServer server;
    server.script_sync({SyncAnswer{200, none_answer_of(c.size), {}, {}}});
    // Only the cap or the answer's end may end an attempt, however long a
    // loaded machine takes to set out megabytes.
    HostTimings patient = quick_timings();
    patient.session.receive = 60s;
    patient.sync_attempt_limit = 60s;
    Host host(patient);
    const auto outcome = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
    EXPECT_EQ(server.requests_to(fakes::kSyncPath).size(), c.posts);
    expect_no_order_or_error(outcome, c.error);
  }
}

TEST(HostHttp, TricklingSyncAnswerEndsAtTheAttemptLimit) {
  // Each byte comes well inside the receive limit, so only the limit on the
  // whole attempt can end it: 600 bytes a tenth of a second apart take 60 s.
  FakePlatformServer server;
  server.script_sync({SyncAnswer::trickle(none_answer_of(600), 100ms)});
  HostTimings timings = quick_timings();
  timings.sync_attempt_limit = 1000ms;
  Host host(timings);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.has_value()) << "the whole trickle was read";
  EXPECT_EQ(outcome.error(), "desktop/sync failed: Operation timed out after 1000 milliseconds");
  EXPECT_EQ(server.requests_to(fakes::kSyncPath).size(), 2u);
  // Two attempts of 1 s each, far from one whole trickle, whatever a loaded
  // machine adds.
  EXPECT_LT(took, 30s);
}

TEST(HostHttp, SessionAsksForNoCompression) {
  // The package's digest is of the bytes the server sent, so nothing may be
  // decoded on the way; desktop/sync and the probes send only their own headers.
  FakePlatformServer server;
  server.serve_package("/dl/p.exe", Package{"bytes", PackageMode::Whole});
  Host host;
  {
    HostSession::DownloadTimeouts longer(host.session);
    auto request = open_request(host.session, "GET", server.origin() + "/dl/p.exe");
    ASSERT_TRUE(request.has_value()) << request.error();
    ASSERT_TRUE(read_body(**request).has_value());
  }
  ASSERT_TRUE(desktop_sync(host.session, config_for(server), std::nullopt, false, std::nullopt).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("accept-encoding"), std::nullopt) << r.target;
}

}  // namespace
}  // namespace vdesk::host
