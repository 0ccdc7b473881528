// A stand-in for the platform server on 127.0.0.1: desktop/sync answers from
// a script, connector packages served whole or broken in chosen ways, and a
// record of every request with its headers as they arrived. Runs on its own
// threads inside a test, or as the fake-platform-server program.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vdesk::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as written
  std::string body;
  // The value of the first header named `name` (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer to POST /api/daemon/desktop/sync.
struct SyncAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the answer
  std::vector<std::pair<std::string, std::string>> headers;
  // Above zero: the body goes one byte at a time, each after this pause,
  // behind a Content-Length for all of it.
  std::chrono::milliseconds byte_interval{0};

  static SyncAnswer none();
  static SyncAnswer install(std::string_view build_id, std::string_view path, std::string_view sha256);
  static SyncAnswer http_status(int status);  // with a short JSON error body
  static SyncAnswer garbage();                // 200 with a body that is not JSON
  static SyncAnswer slow(std::chrono::milliseconds delay, SyncAnswer then = none());
  static SyncAnswer redirect(int status, std::string_view location);
  // 200 with `body` sent a byte per `interval`.
  static SyncAnswer trickle(std::string body, std::chrono::milliseconds interval);
};

enum class PackageMode {
  Whole,       // 200 with the bytes
  NotFound,    // 404
  WrongBytes,  // 200 with the bytes, one of them changed
  Drip,        // 200 with the bytes in small pieces, a pause before each
  Truncated,   // a length for all the bytes, half of them, then the connection closes
};

struct Package {
  std::string bytes{};
  PackageMode mode = PackageMode::Whole;
  std::size_t piece_bytes = 1024;
  std::chrono::milliseconds piece_interval{50};
};

inline constexpr std::string_view kSyncPath = "/api/daemon/desktop/sync";

class FakePlatformServer {
 public:
  // Listens on `address` (a loopback one) at a free port (or `port`) until destroyed.
  explicit FakePlatformServer(std::uint16_t port = 0, std::string address = "127.0.0.1");
  ~FakePlatformServer();
  FakePlatformServer(const FakePlatformServer&) = delete;
  FakePlatformServer& operator=(const FakePlatformServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://<address>:<port>"

  // desktop/sync answers, taken in order; the last one repeats ("none" when empty).
  void script_sync(std::vector<SyncAnswer> answers);
  void serve_package(std::string path, Package package);
  // Runs on the server's thread as each request arrives, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook);
  // Ends scripted waits at once (the destructor does so too).
  void stop();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  void route();
  bool wait_or_stop(std::chrono::milliseconds delay);  // false when stopping

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string address_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<SyncAnswer> sync_;
  std::size_t sync_next_ = 0;
  std::map<std::string, Package, std::less<>> packages_;
  std::function<void(const RecordedRequest&)> hook_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace vdesk::fakes
