// The Windows backend's application: the hidden host window that carries
// work to the main thread and the tray's messages, the build (single-instance
// guard first, then the page engine) and the message loop.
#include <windows.h>
#include <objbase.h>

#include <atomic>

#include "gui/shell/win32/backend_win32.h"
#include "gui/shell/win32/dpi_win32.h"
#include "gui/shell/win32/save_dialog_win32.h"
#include "gui/shell/win32/shell_win32.h"

namespace vdesk::shell {
namespace win32 {
namespace {

constexpr wchar_t kHostClass[] = L"VarnimothShellHost";

// What Explorer broadcasts to the top-level windows when its taskbar starts.
UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

}  // namespace

Win32App::~Win32App() {
  remove_tray();
  close_windows();
  if (host_) DestroyWindow(host_);
  // Work still running finds no host window: its posts fail and are freed.
  stop_workers();
}

void Win32App::run_on_main_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  if (!host_ || !PostMessageW(host_, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

std::optional<std::filesystem::path> Win32App::choose_save_path(const std::string& proposed_name) {
  return run_save_dialog(proposed_name);
}

// The window that asked is disabled while its dialog is up, as the user expects of a modal one.
std::optional<std::filesystem::path> Win32App::choose_save_path_for(Window& owner, const std::string& proposed_name) {
  auto* window = dynamic_cast<Win32Window*>(&owner);
  return run_save_dialog(proposed_name, window ? window->hwnd() : nullptr);
}

LRESULT CALLBACK Win32App::host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<Win32App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case kRunMessage: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
      if (work && *work) (*work)();
      return 0;
    }
    case kTrayMessage:
      if (app) app->tray_mouse(LOWORD(lparam));
      return 0;
    case WM_COMMAND:
      if (app && app->menu_command(LOWORD(wparam))) return 0;
      break;
    case WM_TIMER:
      if (wparam != kTrayRetryTimer) break;
      if (app) app->retry_tray_icon();
      return 0;
    default:
      if (message != 0 && message == taskbar_created_message()) {
        if (app) app->taskbar_created();
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

Result Win32App::start() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW host{};
  host.cbSize = sizeof host;
  host.lpfnWndProc = host_proc;
  host.hInstance = instance;
  host.lpszClassName = kHostClass;
  if (!Win32Window::register_class(instance) || !registered(RegisterClassExW(&host)))
    return std::unexpected(win32_error("RegisterClassExW"));
  // A hidden top-level window rather than a message-only one: the tray menu
  // needs an owner that can come to the foreground.
  host_ = CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (!host_) return std::unexpected(win32_error("CreateWindowExW"));
  // An elevated program still hears the taskbar's start from Explorer,
  // which runs at the user's level.
  ChangeWindowMessageFilterEx(host_, taskbar_created_message(), MSGFLT_ALLOW, nullptr);
  return {};
}

std::expected<Built, std::string> build_with(varnimoth::app_context::AppContext context, ShellConfig config,
                                             BuildOptions options) {
  // Per-monitor DPI: the layer's logical pixels follow each monitor's scale.
  become_dpi_aware();

  // The guard first: a second start hands over before it opens anything.
  const std::string scope =
      options.instance_scope.empty() ? single_instance_scope(context.config.identifier) : options.instance_scope;
  const StartRequest start = this_start();
  auto holder = std::make_shared<std::atomic<Win32App*>>(nullptr);
  auto [outcome, guard] =
      SingleInstanceGuard::claim(scope, start.args, start.cwd, [holder](std::vector<std::string> a, std::string c) {
        Win32App* app = holder->load();
        if (!app) return;
        app->run_on_main_thread([holder, later = StartRequest{std::move(a), std::move(c)}]() mutable {
          if (Win32App* app = holder->load()) app->second_start(std::move(later));
        });
      });
  if (outcome == SingleInstanceGuard::Outcome::handed_over) return Built{nullptr, true};

  auto app = std::make_unique<Win32App>(std::move(context), std::move(config));
  app->set_notify_icon(std::move(options.notify_icon));
  // No runtime, no shell: the caller reports why.
  if (options.engine) {
    auto loaded = options.engine(app->context());
    if (!loaded) return std::unexpected(loaded.error());
    app->set_engine(std::move(*loaded));
  }
  if (auto started = app->start(); !started) return std::unexpected(started.error());
  app->set_guard(std::move(guard));
  holder->store(app.get());
  return Built{std::move(app), false};
}

}  // namespace win32

std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config) {
  // WebView2 runs in a single-threaded apartment on the main thread.
  // A thread already in the multithreaded apartment cannot host it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (com == RPC_E_CHANGED_MODE)
    return std::unexpected(std::string(
        "CoInitializeEx failed: the main thread is already in a multithreaded apartment, and WebView2 needs a "
        "single-threaded one (RPC_E_CHANGED_MODE)"));
  if (FAILED(com))
    return std::unexpected("CoInitializeEx failed: HRESULT " + std::to_string(static_cast<unsigned long>(com)));
  win32::BuildOptions options;
  options.engine = win32::load_webview2;
  return win32::build_with(std::move(context), std::move(config), std::move(options));
}

std::expected<int, std::string> run(App& app) {
  auto& w = dynamic_cast<win32::Win32App&>(app);
  // The set-up step runs first thing once the loop runs.
  w.run_on_main_thread([&w] { w.setup_step(); });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  w.end_pages();
  return w.loop_outcome();
}

}  // namespace vdesk::shell
