// The parts of the shell that every backend shares: the reply channel, the
// way a page call reaches the command handler, what a later start hands
// over, and whether the engine's developer tools are open.
#include <atomic>
#include <filesystem>

#include "common/json.h"
#include "gui/shell/backend_app.h"
#include "gui/shell/shell.h"
#include "platform/system.h"
#include "varnimoth/app_context/permissions.h"

namespace vdesk::shell {

// The text is quoted into a JSON string, so an error reply is always a valid JSON value.
ReplyPayload ReplyPayload::error_text(std::string_view text) { return error_json(json::quote(text)); }

struct Responder::State {
  std::string command;
  std::function<void(ReplyPayload)> deliver;
  std::atomic<bool> sent{false};

  // Runs when the last Responder copy is dropped. If no send happened, the call still gets an
  // error reply.
  ~State() {
    // The atomic exchange means that only one of a racing send and this destructor ever delivers.
    if (!sent.exchange(true) && deliver)
      deliver(ReplyPayload::error_text("Command " + command + " ended without a reply"));
  }
};

Responder::Responder(std::string command, std::function<void(ReplyPayload)> deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Responder::send(ReplyPayload payload) const {
  // A default-constructed Responder has no state, and its send returns false.
  if (!state_ || state_->sent.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(payload));
  return true;
}

void route_invoke(App& app, const ShellConfig& config, std::string_view app_origin, Invoke call) {
  namespace ac = varnimoth::app_context;
  const ac::CommandCall acl{call.command, call.page_url, call.window_label, call.webview_label};
  // The permission check runs before the handler, so a refused call never reaches on_command.
  if (auto admitted = ac::check_command_call(app.context().permissions, acl, app_origin, true); !admitted) {
    call.responder.send(ReplyPayload::error_text(admitted.error()));
    return;
  }
  // The name and the responder are copied out first, because on_command takes the call by
  // reference and may move from it.
  const std::string name = call.command;
  const Responder responder = call.responder;
  if (!config.on_command || !config.on_command(app, call))
    responder.send(ReplyPayload::error_text(ac::command_not_found_text(name)));
}

bool release_build() {
#ifdef NDEBUG
  return true;
#else
  return false;
#endif
}

// A release build needs exactly "1"; an unset variable or any other value keeps the tools off.
bool devtools_enabled(bool release, const std::optional<std::string>& variable) { return !release || variable == "1"; }

bool devtools_enabled() { return devtools_enabled(release_build(), platform::get_env("VARNIMOTH_DESKTOP_DEVTOOLS")); }

StartRequest this_start() {
  StartRequest start;
  start.args = platform::process_arguments().value_or(std::vector<std::string>{});
  // With the error_code overload, a failing current_path sets ec instead of throwing and returns
  // an empty path.
  std::error_code ec;
  start.cwd = platform::path_to_utf8(std::filesystem::current_path(ec));
  return start;
}

}  // namespace vdesk::shell
