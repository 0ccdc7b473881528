// A loopback HTTP server for tests.
#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vdesk::fakes {

// Serves on 127.0.0.1, at a free port, from a thread of its own between
// construction and destruction. One request per connection, so that the stop
// never waits on an idle keep-alive.
class LoopbackServer {
 public:
  // `routes` sets the handlers before the first request can come; `server`
  // replaces the plain httplib server (one that records what it reads).
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes = {},
                          std::unique_ptr<httplib::Server> server = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }
  int port() const { return port_; }
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vdesk::fakes
