/*
 * Maps the page's named invoke calls to command bodies. A fixed table of 31 CommandSpecs gives
 * each command its arguments, its reply and error shapes, and the thread it runs on;
 * dispatch_command looks the name up, runs main-thread commands inline and submits the rest to the
 * blocking pool or the async workers. run_command then parses the JSON arguments in table order
 * into a CommandArgs, calls the body registered under that name in the CommandRegistry, turns
 * exceptions into error text, and checks the body's CommandOutcome against the spec before
 * replying. Work attached with then() runs only after the reply has been sent.
 */
#include "gui/dispatcher.h"
#include "gui/dispatcher_testing.h"

#include <array>
#include <limits>

#include "common/json.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

using K = ArgKind;
using R = ReplyKind;
using E = ErrorKind;
using T = RunsOn;

// An argument with an empty key comes from the call itself, not from the JSON object (the app, the
// print state or the window); a command whose arguments all lack a key never parses JSON at all.
constexpr std::array<ArgSpec, 0> kNone{};
constexpr std::array kEnabled{ArgSpec{"enabled", K::boolean}};
constexpr std::array kSaveConfig{ArgSpec{"daemonInstallConfig", K::text}};
constexpr std::array kApp{ArgSpec{"", K::app}};
constexpr std::array kPrintExport{ArgSpec{"", K::app}, ArgSpec{"", K::print_state}, ArgSpec{"html", K::text},
                                  ArgSpec{"fileName", K::text}};
constexpr std::array kPrintReady{ArgSpec{"", K::app}, ArgSpec{"", K::print_state}, ArgSpec{"contentLength", K::u64},
                                 ArgSpec{"fileName", K::text}};
constexpr std::array kCapture{ArgSpec{"", K::window}, ArgSpec{"rect", K::capture_rect},
                              ArgSpec{"viewportWidth", K::f64}, ArgSpec{"maxEdge", K::u32}, ArgSpec{"quality", K::u8}};
constexpr std::array kSaveFile{ArgSpec{"filename", K::text}, ArgSpec{"text", K::text}};
constexpr std::array kDownload{ArgSpec{"url", K::text}, ArgSpec{"filename", K::text}};
constexpr std::array kUrl{ArgSpec{"url", K::text}};
constexpr std::array kOpenWebview{ArgSpec{"", K::app}, ArgSpec{"url", K::text}};

// What keeps calls apart is the bodies' own: the lifecycle lock (the seven
// connector lifecycle commands and update_apply), the print state, and the
// install and sharing busy flags.
const std::array kTable{
    CommandSpec{"status", kNone, R::record, E::none, T::async_worker},
    CommandSpec{"device_name", kNone, R::text, E::none, T::main_thread},
    CommandSpec{"desktop_settings", kNone, R::record, E::text, T::async_worker},
    CommandSpec{"set_keep_awake", kEnabled, R::null, E::text, T::async_worker},
    CommandSpec{"save_config", kSaveConfig, R::text, E::text, T::async_worker},
    CommandSpec{"set_run_as_admin", kEnabled, R::text, E::text, T::async_worker},
    CommandSpec{"start_daemon", kNone, R::text, E::text, T::async_worker},
    CommandSpec{"stop_daemon", kNone, R::text, E::text, T::async_worker},
    CommandSpec{"restart_daemon", kNone, R::text, E::text, T::async_worker},
    CommandSpec{"uninstall_daemon", kNone, R::null, E::text, T::async_worker},
    CommandSpec{"quit_daemon", kApp, R::null, E::text, T::async_worker},
    // These two wait for the main thread's outcome; the wait belongs on the
    // blocking pool, so the whole body runs there.
    CommandSpec{"print_export_html", kPrintExport, R::null, E::text, T::blocking_pool},
    CommandSpec{"print_ready", kPrintReady, R::null, E::text, T::async_worker},
    CommandSpec{"capture_webview", kCapture, R::raw_bytes, E::text, T::blocking_pool},
    CommandSpec{"save_file", kSaveFile, R::text_or_null, E::text, T::async_worker},
    CommandSpec{"download_file", kDownload, R::text_or_null, E::text, T::async_worker},
    CommandSpec{"open_external", kUrl, R::null, E::text, T::async_worker},
    CommandSpec{"open_webview", kOpenWebview, R::null, E::text, T::async_worker},
    CommandSpec{"read_logs", kNone, R::record, E::text, T::async_worker},
    CommandSpec{"update_status", kNone, R::record, E::text, T::blocking_pool},
    CommandSpec{"update_check", kNone, R::record, E::text, T::blocking_pool},
    CommandSpec{"update_download", kNone, R::record, E::text, T::blocking_pool},
    CommandSpec{"update_apply", kNone, R::null, E::text, T::blocking_pool},
    CommandSpec{"local_server_status", kNone, R::record, E::none, T::async_worker},
    CommandSpec{"local_server_install", kApp, R::record, E::command_error, T::blocking_pool},
    CommandSpec{"local_server_start", kNone, R::record, E::command_error, T::async_worker},
    CommandSpec{"local_server_stop", kNone, R::record, E::text, T::async_worker},
    CommandSpec{"local_server_sharing_status", kNone, R::record, E::none, T::async_worker},
    CommandSpec{"local_server_sharing_enable", kNone, R::record, E::text, T::blocking_pool},
    CommandSpec{"local_server_sharing_disable", kNone, R::record, E::text, T::blocking_pool},
    CommandSpec{"local_server_sharing_start_iphlpsvc", kNone, R::record, E::text, T::blocking_pool},
};
// Adding or removing a row fails to compile until this count is changed with it.
static_assert(kTable.size() == 31);

// ---- arguments ------------------------------------------------------------------

const char* expected_name(ArgKind kind) {
  // The app, print state and window kinds never reach a type check, so they share the fallback
  // text.
  switch (kind) {
    case K::text:
      return "a string";
    case K::boolean:
      return "a boolean";
    case K::u64:
      return "an unsigned 64-bit integer";
    case K::u32:
      return "an unsigned 32-bit integer";
    case K::u8:
      return "an unsigned 8-bit integer";
    case K::f64:
      return "a number";
    case K::capture_rect:
      return "struct CaptureRect";
    default:
      return "a value";
  }
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view what) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " + std::string(what);
}

// For example a string sent for `enabled` gives "expected a boolean, found " followed by the JSON
// kind's name.
std::string wrong_type(const ArgSpec& arg, const json::Value& value) {
  return std::string("expected ") + expected_name(arg.kind) + ", found " + json::kind_name(value.kind);
}

// Callers pass only values already checked to be numbers, so every other kind is read from
// float_value; a very large unsigned value can lose precision as a double.
double number_of(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Unsigned:
      return static_cast<double>(v.unsigned_value);
    case json::Value::Kind::Negative:
      return static_cast<double>(v.signed_value);
    default:
      return v.float_value;
  }
}

// The rectangle as an object with x, y, w and h (other keys ignored), or as
// an array of exactly those four numbers.
std::optional<CaptureRect> take_rect(const json::Value& v) {
  double fields[4];
  static constexpr std::string_view kKeys[4] = {"x", "y", "w", "h"};
  if (v.is_array()) {
    // The array form is positional, e.g. [10, 20, 300, 200] gives x 10, y 20, w 300, h 200; three
    // or five items are rejected.
    if (v.items.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v.items[i].is_number()) return std::nullopt;
      fields[i] = number_of(v.items[i]);
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      // A key that is repeated, missing or not a number rejects the whole rectangle.
      const auto found = json::find_unique(v, kKeys[i]);
      if (!found || !*found || !(*found)->is_number()) return std::nullopt;
      fields[i] = number_of(**found);
    }
  } else {
    return std::nullopt;
  }
  return CaptureRect{fields[0], fields[1], fields[2], fields[3]};
}

std::expected<CommandArgs::Value, std::string> take_value(const ArgSpec& arg, const json::Value& v) {
  switch (arg.kind) {
    case K::text:
      if (v.is_string()) return v.string;
      return std::unexpected(wrong_type(arg, v));
    case K::boolean:
      if (v.is_bool()) return v.boolean;
      return std::unexpected(wrong_type(arg, v));
    case K::u64:
    case K::u32:
    case K::u8: {
      // Negative integers get their own message rather than a plain kind mismatch.
      if (v.kind == json::Value::Kind::Negative)
        return std::unexpected(std::string("expected ") + expected_name(arg.kind) + ", found a negative integer");
      // Any kind other than Unsigned is rejected here.
      if (v.kind != json::Value::Kind::Unsigned) return std::unexpected(wrong_type(arg, v));
      // The bound follows the declared width, e.g. a quality of 256 for a u8 gives "expected an
      // unsigned 8-bit integer, found 256, out of range".
      const std::uint64_t limit = arg.kind == K::u64   ? std::numeric_limits<std::uint64_t>::max()
                                  : arg.kind == K::u32 ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::numeric_limits<std::uint8_t>::max();
      if (v.unsigned_value > limit)
        return std::unexpected(std::string("expected ") + expected_name(arg.kind) + ", found " +
                               std::to_string(v.unsigned_value) + ", out of range");
      // All three integer kinds are stored as uint64; the u32 and u8 accessors narrow them later,
      // which the range check here keeps lossless.
      return v.unsigned_value;
    }
    case K::f64:
      if (v.is_number()) return number_of(v);
      return std::unexpected(wrong_type(arg, v));
    case K::capture_rect:
      if (auto rect = take_rect(v)) return *rect;
      return std::unexpected(std::string("expected struct CaptureRect"));
    default:
      // The app, print-state and window kinds are skipped by take_arguments and never come here.
      return std::unexpected(std::string("not a JSON argument"));
  }
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kTable)
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  return nullptr;
}

// ---- CommandArgs --------------------------------------------------------------------

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  // Asking for a key the spec does not declare ends the process, since it means a body and its
  // table row disagree.
  const auto it = values_.find(key);
  if (it == values_.end())
    platform::fatal_internal("command body asked for an argument it does not take: " + std::string(key));
  return it->second;
}
// Asking for the wrong type throws std::bad_variant_access, which run_command turns into the
// command's error reply.
const std::string& CommandArgs::text(std::string_view key) const { return std::get<std::string>(at(key)); }
bool CommandArgs::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
std::uint64_t CommandArgs::u64(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
std::uint32_t CommandArgs::u32(std::string_view key) const {
  // The narrowing cannot lose bits, because take_value already checked the value against the
  // 32-bit range.
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(at(key)));
}
std::uint8_t CommandArgs::u8(std::string_view key) const {
  // Likewise bounded to 255 by take_value before it is stored.
  return static_cast<std::uint8_t>(std::get<std::uint64_t>(at(key)));
}
double CommandArgs::f64(std::string_view key) const { return std::get<double>(at(key)); }
const CaptureRect& CommandArgs::rect(std::string_view key) const { return std::get<CaptureRect>(at(key)); }

// ---- CommandOutcome -------------------------------------------------------------------

CommandOutcome CommandOutcome::text(std::string value) {
  // Each factory starts from a default outcome, which null() shows to be the null kind, and sets
  // only the members its kind uses.
  CommandOutcome o;
  o.kind_ = Kind::text;
  o.text_ = std::move(value);
  return o;
}
CommandOutcome CommandOutcome::null() { return {}; }
// Callable only on a temporary, as in CommandOutcome::null().then(work); the work runs after the
// reply is sent.
CommandOutcome CommandOutcome::then(std::function<void()> work) && {
  after_reply_ = std::move(work);
  return std::move(*this);
}
CommandOutcome CommandOutcome::text_or_null(std::optional<std::string> value) {
  CommandOutcome o;
  o.kind_ = Kind::text_or_null;
  // has_text_ keeps an empty string apart from null, so "" replies as a quoted empty string.
  o.has_text_ = value.has_value();
  if (value) o.text_ = std::move(*value);
  return o;
}
CommandOutcome CommandOutcome::record(std::expected<std::string, std::string> json_object) {
  // A failed record becomes plain error text, not a command_error object.
  if (!json_object) return error(std::move(json_object.error()));
  CommandOutcome o;
  o.kind_ = Kind::record;
  o.text_ = std::move(*json_object);
  return o;
}
CommandOutcome CommandOutcome::bytes(std::vector<std::uint8_t> value) {
  CommandOutcome o;
  o.kind_ = Kind::bytes;
  o.bytes_ = std::move(value);
  return o;
}
CommandOutcome CommandOutcome::error(std::string text) {
  CommandOutcome o;
  o.kind_ = Kind::error;
  o.text_ = std::move(text);
  return o;
}
CommandOutcome CommandOutcome::command_error(std::string json_object) {
  CommandOutcome o;
  o.kind_ = Kind::command_error;
  o.text_ = std::move(json_object);
  return o;
}

// A body's outcome must fit its table row, or the page gets error text naming the command instead
// of data of the wrong shape. Error text is always allowed; a text or null outcome also fits a
// text_or_null row; a command_error fits only a row that declares it.
shell::ReplyPayload CommandOutcome::to_reply(const CommandSpec& spec) && {
  using P = shell::ReplyPayload;
  const auto mismatch = [&] {
    return P::error_text("command " + std::string(spec.name) + " gave a reply of the wrong kind");
  };
  switch (kind_) {
    case Kind::error:
      return P::error_text(text_);
    case Kind::command_error:
      return spec.error == ErrorKind::command_error ? P::error_json(std::move(text_)) : mismatch();
    case Kind::text:
      if (spec.reply == ReplyKind::text || spec.reply == ReplyKind::text_or_null) return P::ok_json(json::quote(text_));
      return mismatch();
    case Kind::null:
      if (spec.reply == ReplyKind::null || spec.reply == ReplyKind::text_or_null) return P::ok_json("null");
      return mismatch();
    case Kind::text_or_null:
      if (spec.reply != ReplyKind::text_or_null) return mismatch();
      return P::ok_json(has_text_ ? json::quote(text_) : "null");
    case Kind::record:
      return spec.reply == ReplyKind::record ? P::ok_json(std::move(text_)) : mismatch();
    case Kind::bytes:
      return spec.reply == ReplyKind::raw_bytes ? P::ok_bytes(std::move(bytes_)) : mismatch();
  }
  // Reached only for a kind value outside the enum's named members.
  return mismatch();
}

// ---- registry --------------------------------------------------------------------------

void CommandRegistry::set_body(std::string_view name, CommandBody body) {
  // Only names in the table are accepted, and an unknown name ends the process; setting a name
  // again replaces its earlier body.
  if (!find_command(name)) platform::fatal_internal("no command named " + std::string(name) + " in the table");
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

const CommandBody* CommandRegistry::body(std::string_view name) const {
  // nullptr when nothing is registered, which run_command reports as "not yet available".
  const auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

// ---- the wrapper and the dispatcher ---------------------------------------------------------

namespace {

// "Command <name> is not yet available"
std::string not_yet_available_text(std::string_view command) {
  return "Command " + std::string(command) + " is not yet available";
}

// Takes the arguments of `spec` from the call, in table order; the error is
// the argument error naming the key and the command.
std::expected<CommandArgs, std::string> take_arguments(const CommandSpec& spec, shell::App& app,
                                                       const shell::Invoke& call) {
  std::map<std::string, CommandArgs::Value, std::less<>> values;
  // Any body may use it (a dialog belongs to the window that asked); those
  // with a `window` argument require it.
  std::shared_ptr<shell::Window> window = call.window.lock();
  bool needs_json = false;
  // True when at least one argument has a key, e.g. false for kNone and kApp, whose calls may then
  // carry raw bytes or nothing.
  for (const auto& arg : spec.args) needs_json = needs_json || !arg.key.empty();

  json::Value object;
  if (needs_json) {
    const auto* text = std::get_if<std::string>(&call.args);
    const std::string whole = "invalid arguments of command `" + std::string(spec.name) + "`: ";
    // Raw bytes cannot hold keyed arguments, so they are refused before any parsing.
    if (!text) return std::unexpected(whole + "expected a JSON object, found raw bytes");
    auto parsed = json::parse(*text);
    if (!parsed) return std::unexpected(whole + parsed.error());
    if (!parsed->is_object())
      return std::unexpected(whole + "expected a JSON object, found " + json::kind_name(parsed->kind));
    object = std::move(*parsed);
  }

  for (const auto& arg : spec.args) {
    switch (arg.kind) {
      case K::app:
      case K::print_state:
        continue;
      case K::window:
        // A command that declares a window argument is refused when the call's window is gone or
        // was never a webview window.
        if (!window)
          return std::unexpected(argument_error("window", spec.name, "the call did not come from a webview window"));
        continue;
      default:
        break;
    }
    const auto found = json::find_unique(object, arg.key);
    // A repeated key is reported before a missing one, and either stops at the first failing
    // argument in table order.
    if (!found) return std::unexpected(argument_error(arg.key, spec.name, "the key is repeated"));
    if (!*found) return std::unexpected(argument_error(arg.key, spec.name, "the key is missing"));
    auto value = take_value(arg, **found);
    if (!value) return std::unexpected(argument_error(arg.key, spec.name, value.error()));
    values.emplace(std::string(arg.key), std::move(*value));
  }
  // The window goes into the arguments even for commands that declare no window argument.
  return CommandArgs(app, std::move(window), std::move(values));
}

// The whole life of one call after it has been matched: arguments, body,
// reply. Runs on the thread the table names for the command.
void run_command(const CommandSpec& spec, const CommandRegistry& bodies, shell::App& app, shell::Invoke call) {
  // Every path through run_command sends exactly one reply through this.
  const auto reply = [&](shell::ReplyPayload payload) { call.responder.send(std::move(payload)); };
  auto args = take_arguments(spec, app, call);
  if (!args) return reply(shell::ReplyPayload::error_text(args.error()));
  const CommandBody* body = bodies.body(spec.name);
  if (!body || !*body) return reply(shell::ReplyPayload::error_text(not_yet_available_text(spec.name)));
  // A placeholder only; the body's result or one of the catch branches always replaces it.
  CommandOutcome outcome = CommandOutcome::error("");
  try {
    outcome = (*body)(*args);
  } catch (const std::exception& e) {
    outcome = CommandOutcome::error("command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    outcome = CommandOutcome::error("command " + std::string(spec.name) + " failed");
  }
  // The follow-up work is taken before to_reply consumes the outcome, and runs only after the
  // reply is on its way.
  const auto after = outcome.after_reply();
  reply(std::move(outcome).to_reply(spec));
  if (after) after();
}

}  // namespace

bool dispatch_command(shell::App& app, const std::shared_ptr<const CommandRegistry>& bodies, shell::Invoke& call) {
  const CommandSpec* spec = find_command(call.command);
  // False leaves the call untouched for the caller when the name is not in the table.
  if (!spec) return false;
  if (spec->runs_on == RunsOn::main_thread) {
    run_command(*spec, *bodies, app, std::move(call));
    return true;
  }
  // Commands not on the main thread go to the pool named in their row.
  auto& pool = spec->runs_on == RunsOn::blocking_pool ? app.blocking_pool() : app.async_workers();
  // The shared registry pointer is copied into the task so the bodies outlive it; the app is taken
  // by reference and must outlive all submitted work.
  pool.submit(
      [spec, bodies, &app, call = std::move(call)]() mutable { run_command(*spec, *bodies, app, std::move(call)); });
  return true;
}

}  // namespace vdesk::gui
