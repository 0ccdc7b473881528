/*
 * Runs a print or PDF export in two halves joined by PrintState's single pending slot.
 * print_export_html closes any earlier print window, parks a reply sender in the slot, builds a
 * window whose first finished load writes the document and calls print_ready, then blocks on the
 * receiver. print_ready takes the sender out and sends the outcome of the print, or of the PDF job
 * when a harness save directory is set. A newer export that replaces the slot drops the earlier
 * sender, and that ends the earlier wait.
 */
#include "gui/print_export.h"

#include <atomic>
#include <memory>
#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "gui/files.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

constexpr const char* kNotReady = "打印窗口长时间未就绪，已取消";

// The sender is moved out under the lock, so only one print_ready can answer an export; a second
// call finds nothing.
std::optional<PrintSender> take_pending(PrintState& state) {
  std::lock_guard lock(state.mutex);
  std::optional<PrintSender> sender;
  if (state.pending) {
    sender.emplace(std::move(*state.pending));
    state.pending.reset();
  }
  return sender;
}

void send_to_waiting(std::optional<PrintSender>& sender, const PrintOutcome& outcome) {
  if (sender) sender->send(outcome);  // an export that gave up is no error
}

}  // namespace

std::optional<std::string> harness_save_dir_from_env() {
  return platform::get_env("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR");
}

std::string print_script(std::string_view html_literal, std::string_view file_name_literal, std::string_view bridge) {
  std::string s = "document.open();document.write(";
  s += html_literal;
  s += ");document.close();(function wait() { if (document.readyState === 'complete') { var text = document.body ? "
       "(document.body.innerText || '') : ''; window.";
  s += bridge;
  s += ".invoke('print_ready', { contentLength: text.trim().length, fileName: ";
  s += file_name_literal;
  s += " }); } else { setTimeout(wait, 100); } })();";
  return s;
}

PrintOutcome wait_print_result(ReplyReceiver<PrintOutcome>& receiver, std::chrono::milliseconds timeout) {
  auto got = receiver.receive_for(timeout);
  // Both a time-out and a dropped sender give the not-ready text.
  if (!got) return std::unexpected(std::string(kNotReady));
  return std::move(*got);
}

PrintOutcome print_export_html(PrintHost& host, PrintState& state, std::string_view html, std::string_view file_name,
                               const PrintConfig& config) {
  // Whitespace-only content is refused before any window is touched.
  if (trim_unicode(html).empty()) return std::unexpected(std::string("导出内容为空"));
  const std::string name = sanitize_file_name(file_name);

  if (const auto old = host.print_window()) host.request_close(*old);

  auto [sender, receiver] = reply_channel<PrintOutcome>();
  {
    // A waiting export loses its sender here and so ends at once.
    std::lock_guard lock(state.mutex);
    state.pending.reset();
    state.pending.emplace(std::move(sender));
  }

  // The document travels as a JSON string literal inside the script, never as markup.
  const std::string script = print_script(json::quote(html), json::quote(name), host.command_bridge());
  // exchange returns the earlier value, so only the first finished load injects the script; later
  // loads of the same window skip it.
  auto injected = std::make_shared<std::atomic<bool>>(false);
  auto built = host.build_print_window([script, injected](PrintHost& shell, PrintHost::WindowId window) {
    if (!injected->exchange(true)) shell.eval_script(window, script);
  });
  if (!built) return std::unexpected("创建打印窗口失败：" + built.error());
  const PrintHost::WindowId own_window = *built;

  PrintOutcome outcome = wait_print_result(receiver, config.timings.wait);
  // Only the window this export built: a newer export's window stays.
  if (!outcome) host.request_close(own_window);
  return outcome;
}

PrintOutcome print_ready(PrintHost& host, PrintState& state, std::uint64_t content_length, std::string_view file_name,
                         const PrintConfig& config) {
  const auto window = host.print_window();
  if (!window) return std::unexpected(std::string("打印窗口不存在"));

  if (content_length == 0) {
    const PrintOutcome empty = std::unexpected(std::string("打印内容为空"));
    auto sender = take_pending(state);
    send_to_waiting(sender, empty);
    return empty;
  }

  std::optional<std::string> folder;
  // A blank or whitespace-only directory counts as unset and leads to the dialog print.
  if (auto dir = config.harness_save_dir ? config.harness_save_dir() : std::nullopt) {
    if (const auto trimmed = trim_unicode(*dir); !trimmed.empty()) folder = std::string(trimmed);
  }

  if (!folder) {
    PrintOutcome printed = host.print(*window);
    if (!printed) printed = std::unexpected("打印失败：" + printed.error());
    auto sender = take_pending(state);
    send_to_waiting(sender, printed);
    return printed;
  }

  // From here on a failure drops the sender unsent: the export ends at once.
  auto sender = take_pending(state);
  const std::filesystem::path dir = platform::path_from_utf8(*folder);
  const std::filesystem::path target = dir / platform::path_from_utf8(sanitize_file_name(file_name));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("创建打印保存目录失败：" + platform::error_text(ec));
  std::filesystem::remove(target, ec);  // an earlier file of that name; failures do not matter

  // A shared optional lets the copied callback hold the move-only sender; if the shell drops
  // `done` uncalled, the sender goes with it and the export ends.
  auto shared = std::make_shared<std::optional<PrintSender>>(std::move(sender));
  auto dispatched =
      host.print_to_pdf(*window, target, [shared](PrintOutcome outcome) { send_to_waiting(*shared, outcome); });
  if (!dispatched) return std::unexpected("PrintToPdf 调度失败：" + dispatched.error());
  // Success means only that the job was dispatched; the export learns the job's outcome through
  // `done`.
  return {};
}

}  // namespace vdesk::gui
