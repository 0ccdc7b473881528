// The page's commands: the complete table (names, argument keys and kinds,
// reply kinds, where each body runs), the registry of bodies that each
// command module fills, and the dispatcher that the shell hands every page
// call to.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/capture_image.h"  // CaptureRect
#include "gui/shell/shell.h"

namespace vdesk::gui {

enum class ArgKind {
  text,
  boolean,
  u64,
  u32,
  u8,
  f64,
  capture_rect,
  app,          // the application handle; nothing is read from the JSON object
  print_state,  // the managed print state; nothing is read from the JSON object
  window,       // the calling window
};

enum class ReplyKind { record, text, null, text_or_null, raw_bytes };
enum class ErrorKind { none, text, command_error };
enum class RunsOn { main_thread, async_worker, blocking_pool };

struct ArgSpec {
  std::string_view key;  // empty for app, print_state and window
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  ReplyKind reply;
  ErrorKind error;
  RunsOn runs_on;
};

// The arguments of one call, taken and checked before the body runs.
class CommandArgs {
 public:
  using Value = std::variant<std::string, bool, std::uint64_t, double, CaptureRect>;

  CommandArgs(shell::App& app, std::shared_ptr<shell::Window> window, std::map<std::string, Value, std::less<>> values)
      : app_(&app), window_(std::move(window)), values_(std::move(values)) {}

  shell::App& app() const { return *app_; }
  // The calling window (commands with a `window` argument only).
  shell::Window& window() const { return *window_; }
  // The calling window; null when the call came from none (then only for
  // commands without a `window` argument).
  const std::shared_ptr<shell::Window>& window_handle() const { return window_; }

  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint8_t u8(std::string_view key) const;
  double f64(std::string_view key) const;
  const CaptureRect& rect(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;
  shell::App* app_;
  std::shared_ptr<shell::Window> window_;
  std::map<std::string, Value, std::less<>> values_;
};

// What a body gives back; the wrapper turns it into the one reply.
class CommandOutcome {
 public:
  static CommandOutcome text(std::string value);
  static CommandOutcome null();
  static CommandOutcome text_or_null(std::optional<std::string> value);
  // A record already written as a JSON object, or the JSON writer's error.
  static CommandOutcome record(std::expected<std::string, std::string> json_object);
  static CommandOutcome bytes(std::vector<std::uint8_t> value);
  static CommandOutcome error(std::string text);
  // A `CommandError` record written as a JSON object.
  static CommandOutcome command_error(std::string json_object);

  // Work that must wait until the reply is on its way to the page (ending
  // the program after an answer the page has to see).
  CommandOutcome then(std::function<void()> work) &&;
  const std::function<void()>& after_reply() const { return after_reply_; }

  enum class Kind { text, null, text_or_null, record, bytes, error, command_error };
  Kind kind() const { return kind_; }
  // The reply, checked against what the table says the command replies.
  shell::ReplyPayload to_reply(const CommandSpec& spec) &&;

 private:
  std::function<void()> after_reply_;
  Kind kind_ = Kind::null;
  std::string text_;
  bool has_text_ = false;
  std::vector<std::uint8_t> bytes_;
};

using CommandBody = std::function<CommandOutcome(const CommandArgs&)>;

// The bodies, by command name. A command of the table without a body answers
// that it is not yet available.
class CommandRegistry {
 public:
  // `name` must be in the table.
  void set_body(std::string_view name, CommandBody body);
  const CommandBody* body(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The shell's command handler: false for a name that is not in the table.
// `device_name` runs here, on the calling (main) thread; every other command
// is queued on its pool and this returns at once.
bool dispatch_command(shell::App& app, const std::shared_ptr<const CommandRegistry>& bodies, shell::Invoke& call);

// The modules' bodies and managed state, put in place at start-up.
void install_command_modules(CommandRegistry& commands, shell::ManagedState& state);

}  // namespace vdesk::gui
