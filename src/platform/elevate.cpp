/*
 * Runs a program elevated on a detached thread and hands its outcome back to the waiting caller
 * through two one-shot reply channels: one for the start, which covers the elevation prompt, and
 * one for the result. The thread calls the starter (start_elevated unless a runner supplies
 * another) and reports the start. It then waits on the process and reads its JSON result file
 * through wait_elevated_result and read_elevated_output. The caller waits on the start channel
 * first and only then on the result channel, each with its own limit. A mutex-guarded replacement
 * for the elevation check lets tests answer is_elevated themselves.
 */
#include "platform/elevate.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/detached_thread.h"
#include "common/json.h"
#include "common/reply_channel.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

using StartOutcome = std::expected<void, std::string>;
using ResultOutcome = std::expected<ElevatedOutput, std::string>;

// Every failure text for the user is built as a fixed prefix, then the label, then the tail, so a
// label "X" and a tail "Y" give the prefix followed by "XY".
std::string admin(std::string_view label, std::string_view tail) {
  return "管理员" + std::string(label) + std::string(tail);
}

// The waiting thread's body.
void elevated_run_thread(ElevatedRequest request, ElevatedStarter start, ReplySender<StartOutcome> start_tx,
                         ReplySender<ResultOutcome> result_tx) {
  // Exceptions from the starter or the wait are swallowed so that nothing escapes a detached
  // thread, where an uncaught exception would end the whole program.
  try {
    // This call can block for as long as the elevation prompt is shown; the caller bounds its own
    // wait for it with timings.start_wait.
    auto started = start(request.executable, request.arguments, request.working_folder, request.label);
    if (!started) {
      start_tx.send(std::unexpected(std::move(started.error())));
      return;
    }
    // The caller gave up during the prompt: the process runs on, unobserved.
    if (!start_tx.send(StartOutcome{})) return;
    // A result is sent only after a successful start was reported, so the caller never sees a
    // result without a start; the wait inside is bounded by request.result_timeout.
    result_tx.send(
        wait_elevated_result(std::move(started->process), started->result_path, request.result_timeout, request.label));
  } catch (...) {
    // Ends without sending; the caller reads that as a broken channel.
  }
}

// Guards g_elevation_source; is_elevated copies the function under it and calls the copy only
// after releasing it.
std::mutex g_elevation_mutex;
// Empty means is_elevated asks the system.
std::function<bool()> g_elevation_source;

// Accepts only an integer that fits a signed 32-bit value: 3 and -1 pass, while 2147483648
// (Unsigned) and -2147483649 (Negative) fall through to the range error below, and any other kind
// is a type error.
std::expected<std::int32_t, std::string> read_exit_code(const json::Value& v) {
  if (v.kind == json::Value::Kind::Unsigned) {
    if (v.unsigned_value <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(v.unsigned_value);
  } else if (v.kind == json::Value::Kind::Negative) {
    if (v.signed_value >= INT32_MIN) return static_cast<std::int32_t>(v.signed_value);
  } else {
    return std::unexpected(std::string("invalid type for `exitCode`: ") + json::kind_name(v.kind) +
                           ", expected a signed 32-bit integer");
  }
  return std::unexpected(std::string("invalid value for `exitCode`: out of the signed 32-bit range"));
}

// Only a JSON string is accepted; the key goes into the error so the caller can tell a bad stdout
// from a bad stderr.
std::expected<std::string, std::string> read_text(const json::Value& v, std::string_view key) {
  if (!v.is_string())
    return std::unexpected("invalid type for `" + std::string(key) + "`: " + json::kind_name(v.kind) +
                           ", expected a string");
  return v.string;
}

}  // namespace

std::expected<ElevatedOutput, std::string> run_elevated(const ElevatedRequest& request) {
  return run_elevated(request, ElevatedRunner{});
}

// The request is copied into the thread's lambda because the detached thread may outlive this
// call, and both senders move with it, so this side keeps only the receivers.
std::expected<ElevatedOutput, std::string> run_elevated(const ElevatedRequest& request, const ElevatedRunner& runner) {
  auto [start_tx, start_rx] = reply_channel<StartOutcome>();
  auto [result_tx, result_rx] = reply_channel<ResultOutcome>();
  ElevatedStarter start = runner.start ? runner.start : ElevatedStarter(start_elevated);
  // A thread that cannot be created throws: that is fatal, as it should be.
  start_detached(
      [request, start = std::move(start), start_tx = std::move(start_tx), result_tx = std::move(result_tx)]() mutable {
        elevated_run_thread(std::move(request), std::move(start), std::move(start_tx), std::move(result_tx));
      });

  // Three outcomes of the first wait: a time-out, meaning the prompt went unanswered for
  // start_wait; any other receive error, meaning the thread ended without sending; or the
  // starter's own outcome, whose error text is passed on unchanged.
  auto started = start_rx.receive_for(runner.timings.start_wait);
  if (!started) {
    if (started.error() == RecvError::TimedOut) return std::unexpected(std::string("等待管理员授权超时，请重试"));
    return std::unexpected(admin(request.label, "失败：提权线程未启动"));
  }
  if (!*started) return std::unexpected(std::move(started->error()));

  // The result wait starts only now, so the time spent at the prompt does not count against
  // request.result_timeout; a broken channel here means the thread ended after the start without
  // sending a result.
  auto result = result_rx.receive_for(request.result_timeout);
  if (!result) {
    if (result.error() == RecvError::TimedOut) return std::unexpected(admin(request.label, "超时"));
    return std::unexpected(admin(request.label, "失败：结果通道已断开"));
  }
  return std::move(*result);
}

std::expected<ElevatedOutput, std::string> wait_elevated_result(std::unique_ptr<ElevatedProcess> process,
                                                                const std::filesystem::path& result_path,
                                                                std::chrono::milliseconds timeout,
                                                                std::string_view label) {
  const std::optional<std::uint32_t> exit_code = process->wait(timeout);
  process.reset();
  // On a time-out the process may still be running, so its result file is neither read nor
  // removed.
  if (!exit_code) return std::unexpected(admin(label, "超时"));

  std::expected<ElevatedOutput, std::string> out;
  const auto bytes = read_file(result_path);
  if (!bytes) {
    // The message carries the exit code from the wait as well as the system's text for the failed
    // read.
    out = std::unexpected(admin(label, "未返回结果（exit " + std::to_string(*exit_code) + "）：") +
                          error_text(bytes.error()));
  } else if (auto parsed = read_elevated_output(*bytes)) {
    out = std::move(*parsed);
  } else {
    out = std::unexpected(admin(label, "结果无法解析：") + parsed.error());
  }
  // The file is removed after a parse failure as well as after success; a failed removal is
  // ignored because the file has already been read.
  std::error_code ignored;
  std::filesystem::remove(result_path, ignored);
  return out;
}

// An array is read by position and an object by key: [0, "ok"] gives exit code 0, stdout "ok" and
// an empty stderr, and {"exitCode": 1} gives exit code 1 with both texts empty.
std::expected<ElevatedOutput, std::string> read_elevated_output(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  ElevatedOutput out;

  if (doc->is_array()) {
    const auto& items = doc->items;
    // An empty array has no exit code and a fourth element has no place, so [] reports length 0
    // and [0, "", "", 1] reports length 4.
    if (items.empty() || items.size() > 3)
      return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected 1 to 3 elements");
    auto code = read_exit_code(items[0]);
    if (!code) return std::unexpected(code.error());
    out.exit_code = *code;
    if (items.size() > 1) {
      auto s = read_text(items[1], "stdout");
      if (!s) return std::unexpected(s.error());
      out.stdout_text = std::move(*s);
    }
    if (items.size() > 2) {
      auto s = read_text(items[2], "stderr");
      if (!s) return std::unexpected(s.error());
      out.stderr_text = std::move(*s);
    }
    return out;
  }

  if (!doc->is_object())
    return std::unexpected(std::string("invalid type: ") + json::kind_name(doc->kind) +
                           ", expected an object or an array");
  // All three lookups run before any presence check, so an error from find_unique on any key is
  // reported ahead of a missing exitCode.
  const auto code_value = json::find_unique(*doc, "exitCode");
  if (!code_value) return std::unexpected(code_value.error());
  const auto stdout_value = json::find_unique(*doc, "stdout");
  if (!stdout_value) return std::unexpected(stdout_value.error());
  const auto stderr_value = json::find_unique(*doc, "stderr");
  if (!stderr_value) return std::unexpected(stderr_value.error());

  if (!*code_value) return std::unexpected(std::string("missing field `exitCode`"));
  auto code = read_exit_code(**code_value);
  if (!code) return std::unexpected(code.error());
  out.exit_code = *code;
  // An absent key leaves its text empty; a present one must be a string.
  if (*stdout_value) {
    auto s = read_text(**stdout_value, "stdout");
    if (!s) return std::unexpected(s.error());
    out.stdout_text = std::move(*s);
  }
  if (*stderr_value) {
    auto s = read_text(**stderr_value, "stderr");
    if (!s) return std::unexpected(s.error());
    out.stderr_text = std::move(*s);
  }
  return out;
}

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find('"') == std::string_view::npos && !contains_unicode_space(arg)) return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether a quote follows them.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  // Trailing backslashes are doubled because the closing quote added next would otherwise be
  // escaped by them.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

bool is_elevated() {
  std::function<bool()> source;
  {
    std::lock_guard lock(g_elevation_mutex);
    // Only the copy happens under the lock, so the source runs without it and set_elevation_source
    // never waits on a slow check.
    source = g_elevation_source;
  }
  return source ? source() : elevate_detail::system_is_elevated();
}

void set_elevation_source(std::function<bool()> source) {
  std::lock_guard lock(g_elevation_mutex);
  g_elevation_source = std::move(source);
}

std::string elevated_error_text(const ElevatedOutput& output, std::string_view label) {
  // A whitespace-only text counts as empty: stderr "\n" with stdout "done" gives "done", and with
  // both empty and exit code 3 the label is followed by the exit part.
  if (const auto err = trim_unicode(output.stderr_text); !err.empty()) return std::string(err);
  if (const auto out = trim_unicode(output.stdout_text); !out.empty()) return std::string(out);
  return std::string(label) + "（exit " + std::to_string(output.exit_code) + "）";
}

std::expected<StartedElevated, std::string> start_elevated(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::optional<std::filesystem::path>& working_folder,
                                                           const std::string& label) {
  // The name joins this process's id with the current time in nanoseconds, so runs started at
  // different nanoseconds get different files in the temporary folder.
  const auto result_path = temp_dir() / path_from_utf8("varnimoth-elevated-" + std::to_string(current_pid()) + "-" +
                                                       std::to_string(unix_time_nanos()) + ".json");
  std::vector<std::string> with_result_file = arguments;
  // The flag and the path go after the caller's arguments, so the child receives them last; the
  // caller's own vector is left as it was.
  with_result_file.push_back("--result-file");
  with_result_file.push_back(path_to_utf8(result_path));
  auto process = elevate_detail::start_elevated_process(executable, with_result_file, working_folder, label);
  if (!process) return std::unexpected(std::move(process.error()));
  return StartedElevated{std::move(*process), result_path};
}

}  // namespace vdesk::platform
