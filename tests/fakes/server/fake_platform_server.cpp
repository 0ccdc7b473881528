/*
 * Fakes the platform server for tests. Every request is recorded and passed to an optional hook;
 * POSTs to the sync path get the next scripted answer, GETs serve registered packages whole or
 * damaged, and everything else gets 404. The script, packages, hook, request log and stop flag sit
 * behind one mutex, written by the test and read by handlers on the server's threads. The
 * constructor installs routes, binds, starts the listening thread and waits until it accepts; the
 * destructor first releases scripted waits through stop(), then stops and joins the server.
 */
#include "fakes/server/fake_platform_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace vdesk::fakes {

namespace {

// Compares byte by byte, folding only ASCII A to Z to lower case; strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Quotes s as a JSON string, putting a backslash before each quote and backslash, so a"b becomes
// "a\"b".
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Scans in stored order and returns the first match, so a repeated header yields its first value;
// no match gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Fields follow declaration order: status, body, delay, headers; byte_interval keeps its default
// of zero.
SyncAnswer SyncAnswer::none() { return {200, R"({"action":"none"})", {}, {}}; }

SyncAnswer SyncAnswer::install(std::string_view build_id, std::string_view path, std::string_view sha256) {
  return {200,
          R"({"action":"install","buildId":)" + json_text(build_id) + R"(,"path":)" + json_text(path) +
              R"(,"sha256":)" + json_text(sha256) + "}",
          {},
          {}};
}

// For 503 the body is {"error":"status 503"}.
SyncAnswer SyncAnswer::http_status(int status) {
  return {status, R"({"error":"status )" + std::to_string(status) + "\"}", {}, {}};
}

SyncAnswer SyncAnswer::garbage() { return {200, "<html>not json</html>", {}, {}}; }

// An empty body, with the location as the only header.
SyncAnswer SyncAnswer::redirect(int status, std::string_view location) {
  return {status, "", {}, {{"Location", std::string(location)}}};
}

SyncAnswer SyncAnswer::trickle(std::string body, std::chrono::milliseconds interval) {
  SyncAnswer answer{200, std::move(body), {}, {}};
  answer.byte_interval = interval;
  return answer;
}

// Keeps the status, body and headers of then and only sets its delay, so slow(3s,
// http_status(503)) waits three seconds, then answers 503.
SyncAnswer SyncAnswer::slow(std::chrono::milliseconds delay, SyncAnswer then) {
  then.delay = delay;
  return then;
}

FakePlatformServer::FakePlatformServer(std::uint16_t port, std::string address)
    : server_(std::make_unique<httplib::Server>()), address_(std::move(address)) {
  // One request per connection: a client that pools its connections would
  // otherwise hold a server thread, and the server's stop, until the idle
  // read times out.
  server_->set_keep_alive_max_count(1);
  route();
  // Port 0 lets the system pick a free port; a fixed port that is taken throws instead of trying
  // another.
  if (port == 0) {
    const int bound = server_->bind_to_any_port(address_);
    if (bound <= 0) throw std::runtime_error("fake platform server: no port on " + address_);
    port_ = static_cast<std::uint16_t>(bound);
  } else {
    if (!server_->bind_to_port(address_, port)) throw std::runtime_error("fake platform server: port taken");
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stops and joins before throwing: the thread member is still joinable, and destroying it in
      // that state would terminate the process.
      server_->stop();
      thread_.join();
      throw std::runtime_error("fake platform server: not listening after 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakePlatformServer::~FakePlatformServer() {
  // stop() comes first so handlers blocked in a delay or drip wake and return, letting the
  // server's stop finish before the join.
  stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePlatformServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

void FakePlatformServer::script_sync(std::vector<SyncAnswer> answers) {
  std::lock_guard lock(mutex_);
  sync_ = std::move(answers);
  // Rewinding the cursor makes the new script start from its first answer.
  sync_next_ = 0;
}

void FakePlatformServer::serve_package(std::string path, Package package) {
  std::lock_guard lock(mutex_);
  // A second package at the same path replaces the first.
  packages_[std::move(path)] = std::move(package);
}

void FakePlatformServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakePlatformServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so a waiter cannot test it and then miss the notify; the flag
    // is never cleared, and a second call changes nothing.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

std::vector<RecordedRequest> FakePlatformServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakePlatformServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Works on one snapshot copy. The target is cut at the first '?', so /dl/x?y=1 matches /dl/x;
  // beyond that the comparison is exact.
  for (auto& r : requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  return out;
}

bool FakePlatformServer::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // True when the whole delay passed; false at once if stopping was already set, or as soon as
  // stop() signals.
  return !stopping_cv_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakePlatformServer::route() {
  // Every request is recorded, with its body, before it is answered.
  const auto record = [this](const httplib::Request& req) {
    RecordedRequest entry{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) entry.headers.emplace_back(name, value);
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(entry);
      hook = hook_;
    }
    // The hook runs on a copy after the lock is released, so it may call requests() or on_request
    // without deadlocking on the non-recursive mutex.
    if (hook) hook(entry);
  };

  // Registered before the catch-all POST pattern, so this handler rather than the 404 one takes
  // the sync path.
  server_->Post(std::string(kSyncPath), [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    SyncAnswer answer = SyncAnswer::none();
    {
      std::lock_guard lock(mutex_);
      // The cursor keeps counting, but the index is clamped to the last answer: with three
      // answers, the fourth and every later request get the third.
      if (!sync_.empty()) answer = sync_[std::min(sync_next_++, sync_.size() - 1)];
    }
    // A stop during the delay abandons the answer without filling in the response.
    if (answer.delay.count() > 0 && !wait_or_stop(answer.delay)) return;
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.byte_interval.count() > 0) {
      // The full length is announced up front; each call waits the interval and writes the single
      // byte at offset, and a stop makes it return false, ending the body short.
      res.set_content_provider(answer.body.size(), "application/json",
                               [this, body = answer.body, interval = answer.byte_interval](
                                   std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (!wait_or_stop(interval)) return false;
                                 return sink.write(body.data() + offset, 1);
                               });
      return;
    }
    res.set_content(answer.body, "application/json");
  });

  // Anything else is recorded and not found.
  const auto not_found = [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
  };
  server_->Post(R"(/.*)", not_found);
  server_->Put(R"(/.*)", not_found);
  server_->Delete(R"(/.*)", not_found);

  server_->Get(R"(/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::optional<Package> package;
    {
      std::lock_guard lock(mutex_);
      // Looked up by the path without its query and copied out, so the bytes are served without
      // holding the lock.
      if (const auto it = packages_.find(req.path); it != packages_.end()) package = it->second;
    }
    if (!package || package->mode == PackageMode::NotFound) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::string bytes = package->bytes;
    switch (package->mode) {
      case PackageMode::Whole:
      // NotFound has already returned above; it shares this case only so every mode has one.
      case PackageMode::NotFound:
        res.set_content(bytes, "application/octet-stream");
        return;
      case PackageMode::WrongBytes:
        // XOR with a nonzero constant always changes the middle byte (index 2 of 4 bytes); an
        // empty package becomes "x" so the body still differs.
        if (bytes.empty())
          bytes = "x";
        else
          bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        res.set_content(bytes, "application/octet-stream");
        return;
      case PackageMode::Truncated: {
        // For 10 bytes the length says 10, bytes 0 to 4 are sent and the next call fails; a
        // one-byte package sends nothing.
        const std::size_t half = bytes.size() / 2;
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [bytes, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < half) return sink.write(bytes.data() + offset, half - offset);
                                   return false;  // drops the connection short of the promised length
                                 });
        return;
      }
      case PackageMode::Drip: {
        // A piece size of zero is raised to one so the drip always advances.
        const std::size_t piece = std::max<std::size_t>(1, package->piece_bytes);
        const auto interval = package->piece_interval;
        res.set_content_provider(
            bytes.size(), "application/octet-stream",
            [this, bytes, piece, interval](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              if (!wait_or_stop(interval)) return false;
              // Writes at most one piece of what is still asked for: 2500 bytes in 1024-byte
              // pieces go as 1024, 1024 and 452, each after a pause.
              return sink.write(bytes.data() + offset, std::min(piece, length));
            });
        return;
      }
    }
  });
}

}  // namespace vdesk::fakes
