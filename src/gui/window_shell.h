// The window-shell role: from "no subcommand" to the running event loop.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_mutex.h"
#include "gui/shell/shell.h"

namespace vdesk::gui {

// The connector's start-up error, shown by `status`; created on first use.
PoisonMutex<std::optional<std::string>>& STARTUP_ERROR();
// A copy; absent when poisoned.
std::optional<std::string> startup_error();
// Skipped when poisoned.
void store_startup_error(std::string text);
void clear_startup_error();

// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS trimmed of white space; nothing when
// unset, not valid Unicode or blank.
std::optional<std::string> extra_browser_args();
std::optional<std::string> extra_browser_args_from(const std::optional<std::string>& value);

using StartupStep = std::function<std::expected<void, std::string>()>;
// Seeds the connector, then starts it when it is configured but not healthy;
// the first failure's text goes to STARTUP_ERROR.
void startup_daemon_thread(const StartupStep& seed_daemon, const StartupStep& ensure_daemon_started);

// The set-up step: the window "main", its layout, the start-up thread at a
// launch by hand (running `startup_body`), and the tray.
shell::Result setup_shell(bool autostart, shell::App& app, std::function<void()> startup_body);

void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// The options of the window "main".
shell::WindowOptions main_window_options(const std::string& title, bool autostart);

}  // namespace vdesk::gui
