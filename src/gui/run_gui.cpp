// The window shell's start-up, in its order (both builds; the backend
// behind shell::build is GTK on Linux, Win32 and WebView2 on Windows).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gui/run_gui.h"

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "gui/daemon_runner.h"
#include "gui/dispatcher.h"
#include "gui/files.h"
#include "gui/main_window.h"
#include "gui/page_commands.h"
#include "gui/shell/webview2_recovery.h"
#include "gui/shell/webview2_runtime.h"
#include "gui/window_shell.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/stderr_line.h"
#include "platform/system.h"
#include "update/update_manager.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/asset_table.h"

namespace vdesk::gui {
namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be blocked in long waits: leave without
  // running destructors under them.
  std::_Exit(code);
}

// A failure is in updater.log too: the updater rolls this copy back.
void confirm_this_copy(const WindowLog& log) {
  const auto exe = platform::current_exe_path();
  if (!exe) return;
  if (auto r = update::confirm_running_copy(*exe); !r) {
    platform::print_line(std::string(update::kConfirmFailed) + r.error());
    if (log) log(std::string(update::kConfirmFailed) + escape_log_text(r.error()));
  }
}

// A start that cannot go on says why where the user looks: the program has
// no console, so the same text goes to standard error, the log and a box
// (which shows the cause as it is, or says it in the user's words, the log
// keeping the details).
void tell_failure(const WindowLog& log, const std::string& title, const std::string& what, const std::string& cause,
                  const std::optional<std::string>& box_text = std::nullopt) {
  const std::string line = what + escape_log_text(cause);
  platform::write_stderr(line + "\n");
  if (log) log(line);
  platform::show_error_box(title, box_text.value_or(what + cause));
}

// The box of a start that found no usable WebView2 runtime: what is
// missing, where the user gets it, where the details are.
std::optional<std::string> build_failure_box(const std::string& error) {
  const std::string page(shell::kWebView2DownloadPage);
  if (error.starts_with(shell::kNoWebView2Runtime))
    return "未找到 Microsoft Edge WebView2 运行时，窗口无法打开。\n请从 " + page +
           " 下载并安装 Evergreen 版运行时后再启动。\n详细信息见日志 desktop.log。";
  if (error.starts_with(shell::kUnusableWebView2Runtime))
    return "已安装的 Microsoft Edge WebView2 运行时无法加载，窗口无法打开。\n请从 " + page +
           " 重新下载并安装 Evergreen 版运行时后再启动。\n详细信息见日志 desktop.log。";
  return std::nullopt;
}

// The box of a main window whose page was given up after its browser or
// renderer kept ending: what happened, what the user does, where the details are.
std::optional<std::string> page_failure_box(const std::string& error) {
  if (!shell::page_given_up(error)) return std::nullopt;
  return "Microsoft Edge WebView2 运行时反复意外退出，窗口无法继续显示。\n请重新启动程序；如问题仍然存在，请从 " +
         std::string(shell::kWebView2DownloadPage) +
         " 重新下载并安装 Evergreen 版运行时。\n详细信息见日志 desktop.log。";
}

}  // namespace

void run_gui(bool autostart, WindowLog log) {
  // An update stopped half way is finished before anything here changes the
  // autostart value or the quit marker; the updater starts the current copy.
  if (const auto exe = platform::current_exe_path(); exe && update::hand_stopped_update_to_updater(*exe))
    end_process(0);
  if (!autostart) {
    std::error_code ignored;
    std::filesystem::remove(desktop::quit_marker_path(), ignored);
  }
  connector::register_autostart();

  shell::ShellConfig config;
  auto commands = std::make_shared<gui::CommandRegistry>();
  gui::install_command_modules(*commands, config.state);
  config.on_second_instance = gui::on_second_instance;
  config.setup = [autostart, log](shell::App& app) {
    auto set_up = gui::setup_shell(
        autostart, app, [] { gui::startup_daemon_thread(connector::seed_daemon, gui::ensure_daemon_started); });
    // The window is up: a copy that an update just made current keeps its place.
    if (set_up) confirm_this_copy(log);
    return set_up;
  };
  config.on_window_event = gui::on_main_window_event;
  config.log = log;
  gui::install_window_hooks(config);
  config.on_command = [commands = std::shared_ptr<const gui::CommandRegistry>(commands)](
                          shell::App& app, shell::Invoke& call) { return gui::dispatch_command(app, commands, call); };

  const auto assets = varnimoth::app_context::embedded_asset_descriptor();
  auto context = varnimoth::app_context::create_app_context_or_exit(assets);
  const std::string title = context.package_info.name;
  // The main window without its page is no window: the start fails. Any
  // other window's page is only logged.
  config.on_page_failed = [log, title](shell::App& app, shell::Window& window, std::string error) {
    if (window.label() == gui::kMainWindowLabel) {
      tell_failure(log, title, std::string(platform::kStderrPrefix) + "the main window's page failed: ", error,
                   page_failure_box(error));
      app.exit(101);
      return;
    }
    const std::string line = "the page of the window " + window.label() + " failed: " + escape_log_text(error);
    platform::print_log_line(line);
    if (log) log(line);
  };

  auto built = shell::build(std::move(context), std::move(config));
  if (!built) {
    tell_failure(log, title, "error while building Varnimoth desktop: ", built.error(),
                 build_failure_box(built.error()));
    end_process(101);
  }
  if (built->handed_over) end_process(0);
  const auto code = shell::run(*built->app);
  if (!code) {
    tell_failure(log, title, std::string(platform::kStderrPrefix) + "the set-up step failed: ", code.error());
    end_process(101);
  }
  end_process(*code);
}

}  // namespace vdesk::gui
