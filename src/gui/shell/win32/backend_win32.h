// The Windows backend's own classes, shared by its files: the window
// (window_win32.cpp), the application with its hidden host window
// (app_win32.cpp) and its tray (tray_win32.cpp). Not for the layer's users.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/backend_app.h"
#include "gui/shell/shell.h"
#include "gui/shell/win32/page_host.h"
#include "gui/shell/win32/single_instance_win32.h"
#include "gui/shell/win32/wide_text.h"
#include "platform/win32/wide.h"

namespace vdesk::shell::win32 {

constexpr UINT kRunMessage = WM_APP + 1;   // lParam: std::function<void()>*
constexpr UINT kTrayMessage = WM_APP + 2;  // the tray icon's callback
constexpr UINT kTrayId = 1;
constexpr UINT_PTR kTrayRetryTimer = 1;  // the host window's timer for adding the icon again

inline std::string win32_error(std::string_view call) {
  const DWORD code = GetLastError();
  return std::string(call) + " failed: Win32 error " + std::to_string(code);
}

// A window class registered once per process (a second registration finds it).
inline bool registered(ATOM atom) { return atom != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS; }

class Win32App;

// One top-level window with the page engine in its client area. Per-monitor
// DPI aware: logical pixels are the window's physical ones divided by its
// monitor's scale.
class Win32Window final : public Window, public std::enable_shared_from_this<Win32Window> {
 public:
  Win32Window(Win32App& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~Win32Window() override;

  // The window class, before the first window.
  static bool register_class(HINSTANCE instance);

  const std::string& label() const override { return label_; }
  Result unminimize() override;
  Result show() override;
  Result hide() override;
  Result set_focus() override;
  Result maximize() override;
  Result set_size(LogicalSize size) override;
  Result set_min_size(LogicalSize size) override;
  Result set_position(LogicalPosition position) override;
  Result close() override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_maximized() const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  Result eval(std::string_view script) override;
  Result print() override { return eval("window.print()"); }
  void on_page_load(std::function<void(Window&, const PageLoad&)> hook) override {
    page_load_hooks_.push_back(std::move(hook));
  }
  Result with_webview(std::function<void(NativeWebview)> work) override;
  Result navigate(std::string_view url) override;
  Result capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) override;
  Result print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) override;

  Result create(const WindowOptions& options);
  // Runs an event script in the page, where the page's bridge hears it.
  void emit(const std::string& script) {
    if (page_) (void)page_->eval(script);
  }
  HWND hwnd() const { return hwnd_; }
  // The loop has ended: the page's browser is closed now, as the process
  // ends without destroying its windows.
  void end_page() { page_.reset(); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  std::string closed_text() const { return "the window " + label_ + " is closed"; }
  std::string no_page_text() const { return "the window " + label_ + " has no webview"; }
  template <class F>
  Result with_hwnd(F&& f) {
    if (!hwnd_) return std::unexpected(closed_text());
    f(hwnd_);
    return {};
  }
  double scale() const;
  // The outer size of a window whose client area is `inner` logical pixels.
  SIZE outer_size(LogicalSize inner) const;
  void message_from_page(std::string message, std::string page_url,
                         std::function<void(std::string, std::string)> post_back);

  Win32App& app_;
  std::string label_;
  HWND hwnd_ = nullptr;
  DWORD style_ = 0;
  DWORD ex_style_ = 0;
  std::optional<LogicalSize> min_inner_;
  std::unique_ptr<PageHost> page_;
  bool page_minimized_ = false;
  std::vector<std::function<void(Window&, const PageLoad&)>> page_load_hooks_;
};

// The application: a hidden host window carries work to the main thread and
// the tray's messages.
class Win32App final : public BackendApp<Win32App, Win32Window> {
 public:
  using BackendApp::BackendApp;
  ~Win32App() override;

  Result start();
  void end_pages() {
    each_window([](Win32Window& window) { window.end_page(); });
  }
  void forget(const std::string& label) {
    // The window object may be the caller: it goes once this message is done.
    if (auto keep = take(label)) run_on_main_thread([keep] {});
  }

  Result create_tray(const TrayOptions& options) override;
  void run_on_main_thread(std::function<void()> work) override;
  static void end_loop() { PostQuitMessage(0); }
  std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name) override;
  std::optional<std::filesystem::path> choose_save_path_for(Window& owner, const std::string& proposed_name) override;

  void set_guard(std::unique_ptr<SingleInstanceGuard> guard) { guard_ = std::move(guard); }
  // The engine keeps a reference to this app's context.
  void set_engine(std::unique_ptr<Engine> engine) { engine_ = std::move(engine); }
  Engine* engine() const { return engine_.get(); }
  HWND host() const { return host_; }

  // The tray (tray_win32.cpp).
  bool has_tray() const { return tray_ != nullptr; }
  void set_notify_icon(std::function<bool(unsigned long, void*)> notify) { notify_icon_ = std::move(notify); }
  // Explorer (re)started its taskbar, which has none of the old icons.
  void taskbar_created();
  // The timer for another try at adding the icon went off.
  void retry_tray_icon();
  // A menu entry chosen by its command id; false when it is none of ours.
  bool menu_command(UINT id);
  std::optional<UINT> menu_command_of(std::string_view id) const;
  void tray_mouse(UINT message);

 private:
  static LRESULT CALLBACK host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void remove_tray();
  bool notify(DWORD message, NOTIFYICONDATAW& data);
  // Adds the icon to the taskbar; false when the taskbar refused it.
  bool add_tray_icon();
  // The icon is not on the taskbar: a try now, then more after short waits.
  void show_tray_icon(const char* why);

  std::unique_ptr<Engine> engine_;
  HWND host_ = nullptr;
  std::unique_ptr<TrayOptions> tray_;
  HMENU tray_menu_ = nullptr;
  HICON tray_icon_ = nullptr;
  bool tray_icon_shown_ = false;
  std::size_t tray_retries_ = 0;
  std::function<bool(unsigned long, void*)> notify_icon_;
  std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace vdesk::shell::win32
