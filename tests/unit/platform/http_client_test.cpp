// The HTTP client against loopback servers in this process.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "platform/http.h"
#include "platform/http_detail.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the raw start of every request as well: the parser drops a header
// whose value is empty, which is just what one test must see.
class RecordingServer : public httplib::Server {
 public:
  std::string raw() {
    std::lock_guard lock(mutex_);
    return raw_;
  }

 private:
  class Recording : public httplib::Stream {
   public:
    Recording(httplib::Stream& inner, RecordingServer& owner) : inner_(inner), owner_(owner) {}
    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
      const ssize_t n = inner_.read(ptr, size);
      std::lock_guard lock(owner_.mutex_);
      if (n > 0 && owner_.raw_.size() < 65536) owner_.raw_.append(ptr, static_cast<size_t>(n));
      return n;
    }
    ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

   private:
    httplib::Stream& inner_;
    RecordingServer& owner_;
  };

  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(mutex_);
      raw_.clear();
    }
    bool ret = false;
    {
      // Room for a slow reader (WinHTTP under Wine on a loaded machine): a
      // write that gave up would cut the body short.
      httplib::detail::SocketStream inner(sock, 60, 0, 60, 0);
      Recording stream(inner, *this);
      bool closed = false;
      ret = process_request(stream, true, closed, nullptr);
    }
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ret;
  }

  std::mutex mutex_;
  std::string raw_;
};

constexpr auto kStall = 60s;
// The limit of a call whose time the test does not judge: loopback answers
// that a loaded machine (WinHTTP under Wine on two busy cores) can hold up.
constexpr auto kRoom = 60s;

// The server of one test: the test sets its handlers, and a handler may stall
// until the test ends.
class LoopbackServer {
 public:
  ~LoopbackServer() { release(); }
  httplib::Server& http() { return server_.http(); }
  std::string raw_request() { return static_cast<RecordingServer&>(server_.http()).raw(); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }

  // A handler that must stall waits here until the test ends (or a minute
  // passes): far longer than any time-out the tests give the client.
  void stall() { gate_.wait(kStall); }
  void release() { gate_.open(); }

 private:
  fakes::Gate gate_;
  fakes::LoopbackServer server_{{}, std::make_unique<RecordingServer>()};
};

// The test program's folder for downloads, emptied once.
fs::path scratch_dir() {
  static const fs::path dir = fakes::scratch("client");
  return dir;
}

fs::path fresh_file(const std::string& name) {
  fs::path p = scratch_dir() / name;
  fs::remove(p);
  return p;
}

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client = make_http_client();
  LoopbackServer server;
};

TEST_F(HttpClientTest, GetReturnsEveryFinalStatusWithItsBody) {
  server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]) + " \xff", "text/plain");
  });
  for (const int status : {200, 404, 500}) {
    const auto r = client->http_get(server.url("/status/" + std::to_string(status)), kRoom);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "body of " + std::to_string(status) + " \xef\xbf\xbd");  // invalid UTF-8 replaced
  }
}

TEST_F(HttpClientTest, PostSendsAuthorizationEvenWhenEmptyAndNoExpect) {
  std::mutex m;
  httplib::Headers seen;
  std::string seen_body;
  server.http().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen = req.headers;
    seen_body = req.body;
    res.status = 201;
    res.set_content("{\"ok\":true}", "application/json");
  });
  // Large enough that a client would otherwise ask for 100-continue.
  const std::string big = "{\"blob\":\"" + std::string(2 << 20, 'z') + "\"}";
  for (const std::string auth : {"Bearer 1.token", ""}) {
    SCOPED_TRACE("authorization '" + auth + "'");
    const auto r = client->http_post_json(server.url("/echo"), auth, big, kRoom);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    // The raw head, since an empty value never reaches the parsed headers.
    const std::string head = server.raw_request();
    const std::string key = "\r\nauthorization:";
    const auto at = head.find(key);
    ASSERT_NE(at, std::string::npos) << head.substr(0, 300);
    const auto eol = head.find("\r\n", at + key.size());
    std::string value = head.substr(at + key.size(), eol - at - key.size());
    value.erase(0, std::min(value.size(), value.find_first_not_of(' ')));
    EXPECT_EQ(value, auth);
    EXPECT_EQ(head.find(key, eol), std::string::npos);  // sent once
    std::lock_guard lock(m);
    ASSERT_EQ(seen.count("content-type"), 1u);
    EXPECT_EQ(seen.find("content-type")->second, "application/json");
    EXPECT_EQ(seen.count("expect"), 0u);
    EXPECT_EQ(seen_body, big);
  }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsNotUsedForLoopback) {
  server.http().Get("/here",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  int closed_port = 0;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  // A proxy that would refuse every connection.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  const fakes::ScopedEnv http_proxy("http_proxy", proxy), all_proxy("ALL_PROXY", proxy);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto r = client->http_get("http://" + host + ":" + std::to_string(server.port()) + "/here", kRoom);
    EXPECT_TRUE(r.has_value() && r->body == "direct") << (r ? r->body : r.error().message);
  }
}

TEST_F(HttpClientTest, UnreachableHostFailsWithoutStatus) {
  int closed_port = 0;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  const auto get = client->http_get(url, 3s);
  ASSERT_FALSE(get.has_value());
  EXPECT_FALSE(get.error().status.has_value()) << get.error().message;
  EXPECT_FALSE(get.error().message.empty());
  const auto post = client->http_post_json(url, "a", "{}", 3s);
  ASSERT_FALSE(post.has_value());
  EXPECT_FALSE(post.error().status.has_value());
  const fs::path file = fresh_file("unreachable.bin");
  const auto dl = client->download_to_file(url, file, 3s);
  ASSERT_FALSE(dl.has_value());
  EXPECT_FALSE(dl.error().status.has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(HttpClientTest, DownloadStreamsBodyIntoFileAndReturnsItsDigest) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  server.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  const fs::path file = fresh_file("file.bin");
  {
    std::ofstream old(file, std::ios::binary);
    old << std::string(500000, 'o');  // longer than the new body: it must be replaced, not overwritten
  }
  const auto digest = client->download_to_file(server.url("/file"), file, kRoom);
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  EXPECT_EQ(*digest, fakes::sha256_hex(body));
  EXPECT_EQ(fakes::slurp(file), body);

  const fs::path empty = fresh_file("empty.bin");
  const auto none = client->download_to_file(server.url("/empty"), empty, kRoom);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, kEmptyDigest);
  ASSERT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(HttpClientTest, DownloadAtMostFailsOnceTheBodyPassesItsLimit) {
  const std::string body(100000, 'b');
  server.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  struct Case {
    std::uint64_t max_bytes;
    bool whole;
  };
  for (const Case c :
       {Case{body.size(), true}, Case{body.size() + 1, true}, Case{body.size() - 1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.max_bytes);
    const fs::path file = fresh_file("at-most.bin");
    const auto r = client->download_to_file_at_most(server.url("/file"), file, 5s, c.max_bytes);
    if (c.whole) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, fakes::sha256_hex(body));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message,
                "the download is larger than the expected " + std::to_string(c.max_bytes) + " bytes");
      EXPECT_EQ(r.error().status, 200);
    }
  }
}

TEST_F(HttpClientTest, DownloadRefusesStatusOutside2xxBeforeCreatingTheFile) {
  server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 304) res.set_content("error page", "text/html");
  });
  for (const int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    const fs::path file = fresh_file("refused.bin");
    const auto r = client->download_to_file(server.url("/status/" + std::to_string(status)), file, kRoom);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "download failed: HTTP " + std::to_string(status));
    EXPECT_EQ(r.error().status, status);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(HttpClientTest, DownloadIntoMissingFolderFailsWithStatus) {
  server.http().Get("/file",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "text/plain"); });
  const fs::path file = scratch_dir() / "no-such-folder" / "f.bin";
  fs::remove_all(file.parent_path());
  const auto r = client->download_to_file(server.url("/file"), file, kRoom);
  ASSERT_FALSE(r.has_value());
  // The system's text for a missing path, its full stop kept on Windows.
#ifdef _WIN32
  const std::uint32_t no_path = 3;  // ERROR_PATH_NOT_FOUND
#else
  const std::uint32_t no_path = ENOENT;
#endif
  EXPECT_EQ(r.error().message,
            "create " + platform::path_to_utf8(file) + " failed: " + platform::os_error_text(no_path));
  EXPECT_EQ(r.error().status, 200);
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(HttpClientTest, StallFailsWithinTheTimeOutAndKeepsTheStatusOnceHeadersArrived) {
  // 1000 bytes, then nothing.
  server.http().Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(std::string(1000, 'x').data(), 1000);
                               server.stall();
                               return false;
                             });
  });
  server.http().Get("/stall-headers", [&](const httplib::Request&, httplib::Response& res) {
    server.stall();
    res.set_content("late", "text/plain");
  });

  // Within the client's own time-out, not when the stall ends.
  // The time-out leaves a loaded machine room to bring the head and the
  // first bytes; the stall itself lasts far longer.
  constexpr auto kTimeOut = 5s;
  auto quick = [](auto&& call) {
    const auto start = Clock::now();
    auto r = call();
    EXPECT_LT(Clock::now() - start, kStall / 2);
    return r;
  };
  const fs::path file = fresh_file("stalled.bin");
  const auto dl = quick([&] { return client->download_to_file(server.url("/stall-body"), file, kTimeOut); });
  ASSERT_FALSE(dl.has_value());
  EXPECT_EQ(dl.error().status, 200) << dl.error().message;
  EXPECT_TRUE(fs::exists(file));  // partly written; removing it is the caller's choice

  const auto get = quick([&] { return client->http_get(server.url("/stall-body"), kTimeOut); });
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().status, 200) << get.error().message;

  const auto before = quick([&] { return client->http_get(server.url("/stall-headers"), kTimeOut); });
  ASSERT_FALSE(before.has_value());
  EXPECT_FALSE(before.error().status.has_value()) << before.error().message;

  const auto dl_before = quick([&] { return client->download_to_file(server.url("/stall-headers"), file, kTimeOut); });
  ASSERT_FALSE(dl_before.has_value());
  EXPECT_FALSE(dl_before.error().status.has_value()) << dl_before.error().message;
}

// A stop ends a download under way, which fails and says so: libcurl's at
// once, WinHTTP's before its next read (here once the rest of the body comes).
// Meanwhile its file may be deleted, as a quit does with a part file whose
// transfer is held in a read: it goes, on Windows once the writer closes it.
TEST_F(HttpClientTest, AStopEndsADownloadUnderWayWhoseFileMayGoMeanwhile) {
  const std::string first(70000, 'a');  // more than one read's buffer
  server.http().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(first.size() + 10, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               server.stall();
                               return sink.write("0123456789", 10);
                             });
  });
  const fs::path file = fresh_file("held.bin");
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::expected<std::string, DownloadFailure> result;
  std::thread download([&] {
    result = client->download_to_file_until(server.url("/held"), file, 20s, stop.get_token());
    ended = true;
  });
  const bool writing = fakes::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(file, ec) > 0 && !ec;
      },
      60s);
  std::error_code removed;
  fs::remove(file, removed);
  stop.request_stop();
#ifndef _WIN32
  EXPECT_TRUE(fakes::eventually([&] { return ended.load(); }, kStall / 2)) << "the transfer went on after the stop";
#endif
  server.release();
  download.join();
  ASSERT_TRUE(writing);
  EXPECT_FALSE(removed) << removed.message();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the download was stopped");
  EXPECT_EQ(result.error().status, 200);

  // A stop asked for before the call: nothing is fetched.
  const fs::path early = fresh_file("early.bin");
  const auto none = client->download_to_file_until(server.url("/held"), early, 20s, stop.get_token());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "the download was stopped");
  EXPECT_FALSE(fs::exists(early));
}

TEST_F(HttpClientTest, SlowButSteadyDownloadIsNeverCutOffWhileGetIsBoundAsAWhole) {
  // Pieces 50 ms apart, each gap a wide margin for a loaded machine: for
  // the download forty-eight (four times the 600 ms time-out in total), for
  // the get four hundred, whose 20 s no loaded machine mistakes for 600 ms.
  server.http().Get(R"(/drip/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = 100 * std::stoul(req.matches[1].str());
    res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(50ms);
      return sink.write(std::string(100, 'd').data(), 100);
    });
  });
  const fs::path file = fresh_file("drip.bin");
  const auto r = client->download_to_file(server.url("/drip/48"), file, 600ms);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, fakes::sha256_hex(std::string(4800, 'd')));

  // Each piece comes well within 600 ms, but the whole answer (20 s) does not.
  const auto start = Clock::now();
  const auto get = client->http_get(server.url("/drip/400"), 600ms);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(get.has_value()) << get->body;
  EXPECT_EQ(get.error().status, 200) << get.error().message;
}

TEST_F(HttpClientTest, FollowsFiveRedirectsButNotSix) {
  server.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("arrived", "text/plain");
    static const int kinds[] = {301, 302, 303, 307, 308};
    res.set_redirect("/hop/" + std::to_string(n - 1), kinds[n % 5]);  // relative Location
  });
  const auto five = client->http_get(server.url("/hop/5"), kRoom);
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->body, "arrived");
  const fs::path file = fresh_file("hops.bin");
  const auto dl = client->download_to_file(server.url("/hop/5"), file, kRoom);
  ASSERT_TRUE(dl.has_value()) << dl.error().message;
  EXPECT_EQ(fakes::slurp(file), "arrived");

  const auto six = client->http_get(server.url("/hop/6"), kRoom);
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().message, "Maximum (5) redirects followed");
  EXPECT_FALSE(six.error().status.has_value());
  const auto dl6 = client->download_to_file(server.url("/hop/6"), fresh_file("hops6.bin"), kRoom);
  ASSERT_FALSE(dl6.has_value());
  EXPECT_FALSE(dl6.error().status.has_value());
}

TEST_F(HttpClientTest, AuthorizationDoesNotFollowARedirectToAnotherOrigin) {
  LoopbackServer other;
  struct Seen {
    std::mutex m;
    std::optional<std::string> auth;
    std::string method, body;
  };
  Seen seen;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.m);
    seen.auth = req.has_header("authorization") ? std::optional(req.get_header_value("authorization")) : std::nullopt;
    seen.method = req.method;
    seen.body = req.body;
    res.set_content("echo", "text/plain");
  };
  server.http().Post("/echo", echo);
  other.http().Post("/echo", echo);
  server.http().Post(
      "/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/echo"), 307); });
  server.http().Post(
      "/cross", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/echo"), 307); });

  const auto same = client->http_post_json(server.url("/same"), "Bearer secret", "{\"a\":1}", kRoom);
  ASSERT_TRUE(same.has_value()) << same.error().message;
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.auth, std::optional<std::string>("Bearer secret"));
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "{\"a\":1}");
  }
  const auto cross = client->http_post_json(server.url("/cross"), "Bearer secret", "{\"a\":1}", kRoom);
  ASSERT_TRUE(cross.has_value()) << cross.error().message;
  EXPECT_EQ(cross->body, "echo");
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.auth, std::nullopt);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{\"a\":1}");
}

TEST_F(HttpClientTest, SameOriginGetFollowsRedirectsOnlyWithinItsOrigin) {
  LoopbackServer other;
  std::atomic<int> other_hits{0};
  other.http().Get("/script", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content("elsewhere", "text/plain");
  });
  server.http().Get("/script",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  server.http().Get("/moved",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/script", 302); });
  // Another port of the same host is another origin.
  server.http().Get(
      "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/script"), 302); });

  const auto same = client->http_get_same_origin(server.url("/moved"), kRoom);
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->body, "here");

  const auto away = client->http_get_same_origin(server.url("/away"), kRoom);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().message, "redirect to another origin refused");
  EXPECT_EQ(other_hits.load(), 0);

  // A plain GET still follows it.
  const auto plain = client->http_get(server.url("/away"), kRoom);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->body, "elsewhere");
}

TEST_F(HttpClientTest, TextBodyIsLimitedToTenMebibytes) {
  server.http().Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'y'), "text/plain");
  });
  const std::size_t limit = http_detail::kMaxTextBodyBytes;
  const auto at = client->http_get(server.url("/big/" + std::to_string(limit)), kRoom);
  ASSERT_TRUE(at.has_value()) << at.error().message;
  EXPECT_EQ(at->body.size(), limit);
  const auto over = client->http_get(server.url("/big/" + std::to_string(limit + 1)), kRoom);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, http_detail::body_too_large_text());
  EXPECT_EQ(over.error().status, 200);
}

// A connection that closes before the body it announced is whole fails the
// call: a part of an answer is never taken for all of it.
TEST_F(HttpClientTest, ABodyCutShortIsAFailure) {
  server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(std::string(400, 'c').data(), 400);
      return offset == 0;  // then the connection is dropped
    });
  });
  const auto get = client->http_get(server.url("/cut"), kRoom);
  ASSERT_FALSE(get.has_value()) << get->body.size();
  EXPECT_EQ(get.error().status, 200);
  const fs::path file = fresh_file("cut.bin");
  const auto dl = client->download_to_file(server.url("/cut"), file, kRoom);
  ASSERT_FALSE(dl.has_value());
  EXPECT_EQ(dl.error().status, 200);
}

TEST_F(HttpClientTest, GzipBodyIsDecodedBeforeItIsReturnedOrHashed) {
  // gzip of kText ("gzip body: héllo wörld ✓\n" twenty times).
  static const unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x4b, 0xaf, 0xca, 0x2c, 0x50, 0x48, 0xca, 0x4f, 0xa9,
      0xb4, 0x52, 0xc8, 0x38, 0xbc, 0x32, 0x27, 0x27, 0x5f, 0xa1, 0xfc, 0xf0, 0xb6, 0xa2, 0x9c, 0x14, 0x85, 0x47, 0x73,
      0x26, 0x73, 0xa5, 0x8f, 0x4a, 0x8e, 0x4a, 0x12, 0x96, 0x04, 0x00, 0x16, 0x53, 0xc7, 0x2c, 0x44, 0x02, 0x00, 0x00};
  std::string text;
  for (int i = 0; i < 20; ++i) text += "gzip body: h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93\n";
  std::atomic<int> compressed{0};
  server.http().Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    // Compressed only when asked for, as a server would.
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      ++compressed;
      res.set_header("Content-Encoding", "gzip");
      res.set_content(reinterpret_cast<const char*>(kGzip), sizeof kGzip, "text/plain");
    } else {
      res.set_content(text, "text/plain");
    }
  });
  const auto get = client->http_get(server.url("/gz"), kRoom);
  ASSERT_TRUE(get.has_value()) << get.error().message;
  EXPECT_EQ(get->body, text);
  const fs::path file = fresh_file("gz.txt");
  const auto dl = client->download_to_file(server.url("/gz"), file, kRoom);
  ASSERT_TRUE(dl.has_value()) << dl.error().message;
  EXPECT_EQ(*dl, "dd54efcc0abd3b797170b629f349cc1e42bd83c332196fc5b60fe1487f0b7791");
  EXPECT_EQ(fakes::slurp(file), text);
#ifndef _WIN32
  // Both calls must have asked for gzip. (Wine's WinHTTP lacks the
  // decompression option, so there nothing compressed is asked for.)
  EXPECT_EQ(compressed.load(), 2);
#endif
  RecordProperty("gzip_responses", compressed.load());
}

}  // namespace
}  // namespace vdesk::platform
