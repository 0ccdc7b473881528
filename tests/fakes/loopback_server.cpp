#include "fakes/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/test_support.h"

namespace vdesk::fakes {

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& routes,
                               std::unique_ptr<httplib::Server> server)
    : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(1);
  if (routes) routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "no free port on 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost.
  if (!eventually([&] { return server_->is_running(); }, std::chrono::seconds(30)))
    ADD_FAILURE() << "the loopback server did not start listening";
}

LoopbackServer::~LoopbackServer() {
  // A failed bind returns before the thread starts, so there is nothing to stop or join.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vdesk::fakes
