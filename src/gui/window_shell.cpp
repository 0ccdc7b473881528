/*
 * Keeps the connector's start-up error in one poison-aware slot and sets up the main window.
 * startup_daemon_thread runs the seed step and then the start step, and writes the first failure's
 * text into the slot, where startup_error reads a copy. setup_shell creates the window from
 * main_window_options, lays it out, and runs `startup_body` on a detached thread only at a launch
 * by hand; then it builds the tray.
 */
#include "gui/window_shell.h"

#include <system_error>

#include "common/detached_thread.h"
#include "common/text.h"
#include "gui/main_window.h"
#include "platform/system.h"

namespace vdesk::gui {

// A function-local static, so it is built on first call, and its initialization is thread-safe
// under the language rules.
PoisonMutex<std::optional<std::string>>& STARTUP_ERROR() {
  static PoisonMutex<std::optional<std::string>> error;
  return error;
}

std::optional<std::string> startup_error() {
  auto guard = STARTUP_ERROR().lock();
  // A poisoned lock reads as "no error", so a caller cannot tell the two apart.
  if (!guard) return std::nullopt;
  return **guard;
}

void store_startup_error(std::string text) {
  // When the mutex is poisoned the text is dropped without any report.
  if (auto guard = STARTUP_ERROR().lock()) **guard = std::move(text);
}

void clear_startup_error() {
  if (auto guard = STARTUP_ERROR().lock()) **guard = std::nullopt;
}

std::optional<std::string> extra_browser_args_from(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> extra_browser_args() {
  return extra_browser_args_from(platform::get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
}

void startup_daemon_thread(const StartupStep& seed_daemon, const StartupStep& ensure_daemon_started) {
  // A failed seed stops here: the start step is not tried, and only the seed's error is stored.
  if (auto seeded = seed_daemon(); !seeded) {
    store_startup_error(seeded.error());
    return;
  }
  if (auto started = ensure_daemon_started(); !started) store_startup_error(started.error());
}

shell::WindowOptions main_window_options(const std::string& title, bool autostart) {
  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.url = shell::WebviewUrl::app("index.html");
  options.title = title;
  options.inner_size = {1280, 800};
  options.min_inner_size = shell::LogicalSize{1024, 640};
  options.resizable = true;
  options.centered = true;
  // An autostart launch creates the window hidden, and the layout below is told the same through
  // `!autostart`.
  options.visible = !autostart;
  options.additional_browser_args = extra_browser_args();
  return options;
}

shell::Result setup_shell(bool autostart, shell::App& app, std::function<void()> startup_body) {
  const std::string title = app.context().package_info.name;
  if (auto created = app.create_window(main_window_options(title, autostart)); !created)
    return std::unexpected(created.error());
  if (const auto window = app.get_window(kMainWindowLabel)) layout_main_window(*window, !autostart);
  if (!autostart) {
    try {
      start_detached(std::move(startup_body));
    } catch (const std::system_error& e) {
      // A thread that cannot be spawned ends the program rather than leaving the connector
      // unstarted without any trace.
      platform::fatal_internal(std::string("failed to spawn the start-up thread: ") + e.what());
    }
  }
  // The tray is built on both paths, and its result becomes the set-up result.
  return build_tray(app, title);
}

// The arguments and working folder of the second launch are ignored; it only brings the existing
// window forward.
void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

}  // namespace vdesk::gui
