// The Windows backend's window: a top-level window per label with the page
// engine in its client area, sized in logical pixels at its monitor's scale,
// and the bridge's messages from its page.
#include <windows.h>
#include <shellscalingapi.h>

#include <cmath>

#include "common/json.h"
#include "gui/shell/bridge.h"
#include "gui/shell/win32/backend_win32.h"
#include "gui/shell/win32/codecs_win32.h"
#include "gui/shell/win32/dpi_win32.h"
#include "gui/shell/win32/shell_win32.h"
#include "gui/shell/win32/shell_win32_testing.h"

namespace vdesk::shell::win32 {
namespace {

// Registered by register_class and named again by create, so register_class must run first.
constexpr wchar_t kWindowClass[] = L"VarnimothShellWindow";

// The scale of a monitor (1.0 at 96 dots per inch).
double monitor_scale(HMONITOR monitor) {
  UINT x = 96, y = 96;
  // Only x is used because effective DPI is equal on both axes; a failure or zero gives 1.0, and
  // 144 DPI gives 1.5.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return 1.0;
  return x / 96.0;
}

// Reports the monitor's work area, which leaves out the taskbar, with negative extents clamped to
// zero, plus the monitor's scale; a null handle or failed query gives nullopt.
std::optional<Monitor> monitor_info(HMONITOR handle) {
  if (!handle) return std::nullopt;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return std::nullopt;
  const RECT& work = info.rcWork;
  return Monitor{work.left, work.top, static_cast<std::uint32_t>(std::max<LONG>(work.right - work.left, 0)),
                 static_cast<std::uint32_t>(std::max<LONG>(work.bottom - work.top, 0)), monitor_scale(handle)};
}

// The primary monitor's top-left corner is always the origin of the virtual screen.
HMONITOR primary_monitor_handle() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

}  // namespace

// The page goes first while the window still exists; user data is cleared before DestroyWindow, so
// WM_DESTROY goes to DefWindowProcW and not to handle on an object being destroyed.
Win32Window::~Win32Window() {
  page_.reset();
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

bool Win32Window::register_class(HINSTANCE instance) {
  WNDCLASSEXW window{};
  window.cbSize = sizeof window;
  window.lpfnWndProc = window_proc;
  window.hInstance = instance;
  window.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window.lpszClassName = kWindowClass;
  return registered(RegisterClassExW(&window));
}

// The Win32Window pointer travels as CreateWindowExW's last argument and is stored in
// GWLP_USERDATA at WM_NCCREATE; messages that come before that, or after the user data is cleared,
// go to DefWindowProcW.
LRESULT CALLBACK Win32Window::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // Messages come before CreateWindowExW returns the handle.
    static_cast<Win32Window*>(create->lpCreateParams)->hwnd_ = hwnd;
  }
  if (auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
    return window->handle(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The window is first created at default size, then resized once its DPI is known, then given its
// page sized to the client area, and shown last so it never appears at the wrong size.
Result Win32Window::create(const WindowOptions& options) {
  // The page's window is drawn by the engine: the parent paints none of it.
  style_ = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // A window that cannot be resized loses its sizing border and its maximize box.
  if (!options.resizable) style_ &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (options.min_inner_size) min_inner_ = options.min_inner_size;
  const std::wstring title = wide(options.title);
  hwnd_ = CreateWindowExW(ex_style_, kWindowClass, title.c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return std::unexpected(win32_error("CreateWindowExW"));

  // The size comes with the monitor's scale, known once the window exists.
  const SIZE outer = outer_size(options.inner_size);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (options.centered) {
    if (const auto primary = monitor_info(primary_monitor_handle())) {
      // The window is centred in the work area: left edge 0, width 1920 and outer width 1000 give
      // x = 460.
      x = primary->x + (static_cast<int>(primary->width) - outer.cx) / 2;
      y = primary->y + (static_cast<int>(primary->height) - outer.cy) / 2;
    }
  }
  // When not centred, or when the primary monitor cannot be read, SWP_NOMOVE keeps the position
  // the system chose.
  if (x == CW_USEDEFAULT) flags |= SWP_NOMOVE;
  SetWindowPos(hwnd_, nullptr, x, y, outer.cx, outer.cy, flags);

  if (Engine* engine = app_.engine()) {
    const bool own = options.url.kind == WebviewUrl::Kind::app;
    const std::string url = own ? app_url(kAppOrigin, options.url.value) : options.url.value;
    PageEvents events;
    // Each callback holds a weak pointer, so a page event after the window is gone does nothing;
    // the hook list is copied first, so a hook that adds or removes hooks does not disturb the
    // loop.
    events.on_load = [weak = weak_from_this()](const PageLoad& load) {
      auto self = weak.lock();
      if (!self) return;
      for (auto hooks = self->page_load_hooks_; auto& hook : hooks) hook(*self, load);
    };
    events.on_message = [weak = weak_from_this()](std::string message, std::string page_url,
                                                  std::function<void(std::string, std::string)> post_back) {
      if (auto self = weak.lock())
        self->message_from_page(std::move(message), std::move(page_url), std::move(post_back));
    };
    events.on_new_window = [weak = weak_from_this()](std::string url) {
      if (auto self = weak.lock()) self->app_.new_window_requested(*self, std::move(url));
    };
    events.log = [&app = app_](std::string line) { app.log(line); };
    events.on_failed = [weak = weak_from_this()](std::string error) {
      if (auto self = weak.lock()) self->app_.page_failed(*self, std::move(error));
    };
    auto page = engine->attach(hwnd_, url, own, options, std::move(events));
    if (!page) return std::unexpected(page.error());
    page_ = std::move(*page);
    RECT client{};
    GetClientRect(hwnd_, &client);
    // The WM_SIZE messages sent during creation arrived before page_ existed and were skipped, so
    // the first size is set here.
    page_->resize(client);
  }
  if (options.visible) ShowWindow(hwnd_, SW_SHOWNORMAL);
  return {};
}

Result Win32Window::unminimize() {
  // Restores only a minimised window, so a normal or maximised one keeps its state.
  return with_hwnd([](HWND h) {
    if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
  });
}
Result Win32Window::show() {
  return with_hwnd([](HWND h) {
    if (!IsWindowVisible(h)) ShowWindow(h, SW_SHOW);
  });
}
Result Win32Window::hide() {
  return with_hwnd([](HWND h) { ShowWindow(h, SW_HIDE); });
}
Result Win32Window::set_focus() {
  if (!hwnd_) return std::unexpected(closed_text());
  SetForegroundWindow(hwnd_);
  // Typing goes to the page, not to the frame around it.
  if (page_) {
    page_->focus();
    return {};
  }
  // SetFocus also returns null when no window had the focus before, so only a changed last error
  // counts as failure.
  SetLastError(ERROR_SUCCESS);
  if (!SetFocus(hwnd_) && GetLastError() != ERROR_SUCCESS) return std::unexpected(win32_error("SetFocus"));
  return {};
}
Result Win32Window::maximize() {
  return with_hwnd([](HWND h) { ShowWindow(h, SW_MAXIMIZE); });
}
// Takes the client size in logical pixels and turns it into the outer size at the current scale.
Result Win32Window::set_size(LogicalSize size) {
  if (!hwnd_) return std::unexpected(closed_text());
  const SIZE outer = outer_size(size);
  if (!SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
    return std::unexpected(win32_error("SetWindowPos"));
  return {};
}
// Only stored; WM_GETMINMAXINFO enforces it from the next resize on.
Result Win32Window::set_min_size(LogicalSize size) {
  if (!hwnd_) return std::unexpected(closed_text());
  min_inner_ = size;
  return {};
}
Result Win32Window::set_position(LogicalPosition position) {
  if (!hwnd_) return std::unexpected(closed_text());
  // Logical to physical: at scale 1.5, (100, 200) becomes (150, 300) for the outer window's
  // corner.
  const double s = scale();
  if (!SetWindowPos(hwnd_, nullptr, static_cast<int>(std::lround(position.x * s)),
                    static_cast<int>(std::lround(position.y * s)), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
    return std::unexpected(win32_error("SetWindowPos"));
  return {};
}
Result Win32Window::close() {
  if (!hwnd_) return std::unexpected(closed_text());
  // Posted rather than destroyed at once, so the close passes through the close_requested event
  // and a handler can prevent it.
  if (!PostMessageW(hwnd_, WM_CLOSE, 0, 0)) return std::unexpected(win32_error("PostMessageW"));
  return {};
}

std::expected<bool, std::string> Win32Window::is_visible() const {
  if (!hwnd_) return std::unexpected(closed_text());
  return IsWindowVisible(hwnd_) != FALSE;
}
std::expected<bool, std::string> Win32Window::is_maximized() const {
  if (!hwnd_) return std::unexpected(closed_text());
  return IsZoomed(hwnd_) != FALSE;
}
std::expected<std::optional<Monitor>, std::string> Win32Window::current_monitor() const {
  if (!hwnd_) return std::unexpected(closed_text());
  // MONITOR_DEFAULTTONULL gives nullopt when the window is on no monitor.
  return monitor_info(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL));
}
std::expected<std::optional<Monitor>, std::string> Win32Window::primary_monitor() const {
  return monitor_info(primary_monitor_handle());
}

double Win32Window::scale() const {
  const UINT dpi = hwnd_ ? dpi_for_window(hwnd_) : 96;
  // A closed window counts as 96 DPI, and a zero DPI reading gives scale 1.0.
  return dpi ? dpi / 96.0 : 1.0;
}
// At scale 1.5, an 800x600 inner size becomes a 1200x900 client, at least 1 pixel each way, and
// grows by the frame at 144 DPI, so borders match the monitor.
SIZE Win32Window::outer_size(LogicalSize inner) const {
  const double s = scale();
  RECT r{0, 0, std::max(1, static_cast<int>(std::lround(inner.width * s))),
         std::max(1, static_cast<int>(std::lround(inner.height * s)))};
  adjust_window_rect_for_dpi(&r, style_, FALSE, ex_style_, static_cast<UINT>(std::lround(s * 96)));
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// ---- the page ----------------------------------------------------------------------

Result Win32Window::eval(std::string_view script) {
  if (!page_) return std::unexpected(no_page_text());
  return page_->eval(std::string(script));
}
Result Win32Window::with_webview(std::function<void(NativeWebview)> work) {
  if (!page_) return std::unexpected(no_page_text());
  return page_->with_native(std::move(work));
}
Result Win32Window::navigate(std::string_view url) {
  if (!page_) return std::unexpected(no_page_text());
  return page_->navigate(std::string(url));
}
Result Win32Window::capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) {
  if (!page_) return std::unexpected(no_page_text());
  return page_->capture_png([done = std::move(done)](std::expected<std::vector<std::uint8_t>, std::string> png) {
    if (!png) return done(std::unexpected(png.error()));
    auto image = decode_png(*png);
    // Decode failures get a fixed prefix before the decoder's own message.
    if (!image) return done(std::unexpected("截图解码失败：" + image.error()));
    done(std::move(*image));
  });
}
Result Win32Window::print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) {
  if (!page_) return std::unexpected(no_page_text());
  return page_->print_to_pdf(target.wstring(), std::move(done));
}

// Wraps the page's message with its window, the page URL and a base64 decoder, and gives the
// shared bridge code a way to build one reply function per request.
void Win32Window::message_from_page(std::string message, std::string page_url,
                                    std::function<void(std::string, std::string)> post_back) {
  BridgeSource source;
  source.window = shared_from_this();
  source.engine_page_url = std::move(page_url);
  source.from_base64 = from_base64;
  // The answer goes back on the main thread, whichever thread it comes from.
  source.reply_to = [&app = app_, post_back](std::string_view command, std::optional<std::int64_t> id) {
    return [&app, post_back, command = std::string(command), id](ReplyPayload payload) {
      // For id 7 the page gets {"__varnimothBridge":"reply","id":7,"reply":"..."}: the envelope is
      // a quoted JSON string inside, and id is null when the request had none.
      std::string out = "{\"__varnimothBridge\":\"reply\",\"id\":" + (id ? std::to_string(*id) : std::string("null")) +
                        ",\"reply\":" + json::quote(reply_envelope(payload, base64)) + "}";
      app.run_on_main_thread([post_back, command, out = std::move(out)] { post_back(command, out); });
    };
  };
  receive_bridge_message(app_, app_.config(), kAppOrigin, message, source);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE: {
      WindowEvent event{WindowEvent::Kind::close_requested};
      // keep holds the window alive while handlers run, since they may drop the app's reference;
      // the window is destroyed only if no handler set close_prevented.
      auto keep = shared_from_this();
      app_.window_event(*this, event);
      if (!event.close_prevented) DestroyWindow(hwnd_);
      return 0;
    }
    case WM_DESTROY: {
      // The page is dropped and hwnd_ cleared before the destroyed event, so calls made from
      // handlers report the window closed; forget comes last, while keep still holds the object.
      auto keep = shared_from_this();
      page_.reset();
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      WindowEvent event{WindowEvent::Kind::destroyed};
      app_.window_event(*this, event);
      app_.forget(label_);
      return 0;
    }
    case WM_SIZE:
      if (!page_) break;
      // A minimised window's page is hidden, so the engine stops drawing it.
      if (wparam == SIZE_MINIMIZED) {
        // page_minimized_ makes hiding and showing happen once for each minimise and restore.
        if (!page_minimized_) page_->set_visible(false);
        page_minimized_ = true;
        break;
      }
      if (page_minimized_) page_->set_visible(true);
      page_minimized_ = false;
      {
        RECT client{};
        GetClientRect(hwnd_, &client);
        page_->resize(client);
      }
      break;
    case WM_MOVE:
      if (page_) page_->moved();
      break;
    case WM_ACTIVATE:
      // Activated, not minimised: the frame takes the focus (below), which
      // it hands on to the page at once.
      if (LOWORD(wparam) != WA_INACTIVE && !HIWORD(wparam) && page_) page_->focus();
      break;
    case WM_SETFOCUS:
      if (page_) page_->focus();
      return 0;
    // Converts the stored minimum inner size at the current scale into the smallest outer tracking
    // size; returning 0 marks the message handled.
    case WM_GETMINMAXINFO:
      if (min_inner_ && hwnd_) {
        const SIZE min = outer_size(*min_inner_);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = POINT{min.cx, min.cy};
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Takes the rectangle Windows suggests for the new DPI, so the logical size is kept; the
      // resulting WM_SIZE resizes the page.
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

void* native_window(Window& window) {
  auto* w = dynamic_cast<Win32Window*>(&window);
  // nullptr for a window from another backend, or after WM_DESTROY has cleared the handle.
  return w ? w->hwnd() : nullptr;
}

}  // namespace vdesk::shell::win32
