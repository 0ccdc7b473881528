// A page's call as the bridge makes it, for the tests that go through the
// dispatcher: the reply lands in a future, with the time it arrived.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "fake_shell.h"
#include "gui/dispatcher.h"

namespace gui_tests {

// Shared by the test and the responder's callback. `replies` counts every reply sent, but only the
// first one fills `reply` and sets `answered_at`.
struct Call {
  std::promise<shell::ReplyPayload> reply;
  std::atomic<int> replies{0};
  std::chrono::steady_clock::time_point answered_at;
};

inline std::pair<shell::Invoke, std::shared_ptr<Call>> make_call(std::string command, std::string args_json,
                                                                 std::shared_ptr<shell::Window> window = nullptr) {
  auto call = std::make_shared<Call>();
  shell::Invoke invoke;
  invoke.command = std::move(command);
  invoke.page_url = "varnimoth://localhost/index.html";
  invoke.window_label = invoke.webview_label = "main";
  invoke.args = std::move(args_json);
  invoke.window = window;
  // `fetch_add` returns the count before this reply, so only the first reply sets the promise and
  // the time. A later reply is still counted, but it neither sets the promise a second time (which
  // would throw `future_error`) nor moves `answered_at`.
  invoke.responder = shell::Responder(invoke.command, [call](shell::ReplyPayload p) {
    if (call->replies.fetch_add(1) == 0) {
      call->answered_at = std::chrono::steady_clock::now();
      call->reply.set_value(std::move(p));
    }
  });
  return {std::move(invoke), call};
}

inline shell::ReplyPayload dispatch(FakeApp& app, const std::shared_ptr<gui::CommandRegistry>& bodies,
                                    std::string command, std::string args_json,
                                    std::shared_ptr<shell::Window> window = nullptr,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto [invoke, call] = make_call(std::move(command), std::move(args_json), std::move(window));
  // The future is taken before dispatching. That way a reply sent synchronously inside
  // `dispatch_command` is caught as well as one sent later from another thread.
  auto future = call->reply.get_future();
  const bool handled = gui::dispatch_command(app, bodies, invoke);
  EXPECT_TRUE(handled);
  // A call that gets no answer within `limit` (60 s by default) fails the test and returns an
  // error payload, instead of blocking the test forever.
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return shell::ReplyPayload::error_text("no reply");
  }
  return future.get();
}

inline std::string error_of(const shell::ReplyPayload& p) {
  EXPECT_EQ(p.kind, shell::ReplyPayload::Kind::error);
  const auto v = vdesk::json::parse(p.json);
  // A reply whose JSON parses to a string gives its unquoted text, so callers compare plain
  // messages; anything else is returned as its raw JSON.
  return v && v->is_string() ? v->string : p.json;
}

}  // namespace gui_tests
