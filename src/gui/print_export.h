// Print and PDF export of an HTML document the page hands over: the document
// is written into a "print" window, whose page reports back through
// `print_ready`; the export waits for the outcome of the print job.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/reply_channel.h"

namespace vdesk::gui {

using PrintOutcome = std::expected<void, std::string>;
using PrintSender = ReplySender<PrintOutcome>;

// The one slot where a waiting export leaves its reply channel.
struct PrintState {
  std::mutex mutex;
  std::optional<PrintSender> pending;
};

// What the export needs of the window shell. Window ids are never reused, so
// an export can close the window it built and no other.
class PrintHost {
 public:
  using WindowId = std::uint64_t;
  virtual ~PrintHost() = default;

  // The window labelled "print", if one exists.
  virtual std::optional<WindowId> print_window() = 0;
  // Asks a window to close; nothing happens when it is gone already.
  virtual void request_close(WindowId window) = 0;
  // Runs on the main thread each time a page of the window has finished
  // loading, with a host valid for that call. The window can outlive the
  // export that built it, so a hook holds nothing of the export's own.
  using PageHook = std::function<void(PrintHost&, WindowId)>;
  // Builds the "print" window (title "打印导出", 900 x 700, the application's
  // page, the shell's extra browser arguments).
  virtual std::expected<WindowId, std::string> build_print_window(PageHook on_page_finished) = 0;
  // Runs a script in the window's page; failures are ignored.
  virtual void eval_script(WindowId window, const std::string& script) = 0;
  // Opens the print dialog over the page; error: the shell's text.
  virtual std::expected<void, std::string> print(WindowId window) = 0;
  // Starts writing the page as an A4 PDF (20 mm margins) to `target`, with no
  // dialog. Error: the job could not be dispatched. Otherwise `done` gets the
  // job's outcome later, or is dropped without a call.
  virtual std::expected<void, std::string> print_to_pdf(WindowId window, const std::filesystem::path& target,
                                                        std::function<void(PrintOutcome)> done) = 0;
  // The page-side object through which pages invoke commands.
  virtual std::string command_bridge() const = 0;
};

struct PrintTimings {
  std::chrono::milliseconds wait{std::chrono::seconds(600)};
};

// VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR as the process has it.
std::optional<std::string> harness_save_dir_from_env();

struct PrintConfig {
  PrintTimings timings;
  std::function<std::optional<std::string>()> harness_save_dir = harness_save_dir_from_env;
};

// The script evaluated once in the print window: it writes the document and
// calls `print_ready` once the document is complete. Both literals are JSON
// string literals.
std::string print_script(std::string_view html_literal, std::string_view file_name_literal, std::string_view bridge);

// Waits for one outcome; a time-out and a closed channel read alike.
PrintOutcome wait_print_result(ReplyReceiver<PrintOutcome>& receiver, std::chrono::milliseconds timeout);

// `print_export_html`: returns once the print job's outcome is known.
PrintOutcome print_export_html(PrintHost& host, PrintState& state, std::string_view html, std::string_view file_name,
                               const PrintConfig& config = {});

// `print_ready`, called by the page in the print window.
PrintOutcome print_ready(PrintHost& host, PrintState& state, std::uint64_t content_length, std::string_view file_name,
                         const PrintConfig& config = {});

}  // namespace vdesk::gui
