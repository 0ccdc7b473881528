// The shell on Win32: one top-level window per label with the page engine
// (WebView2) in its client area, a hidden host window that carries work to
// the main thread and the tray's messages, the tray through Shell_NotifyIconW,
// and the single-instance guard of single_instance.cpp. Per-monitor DPI
// aware: the layer's logical pixels are the window's physical ones divided by
// its monitor's scale.
#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <wincrypt.h>
#include <wincodec.h>
#include <shlwapi.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "common/json.h"
#include "gui/shell/backend_app.h"
#include "gui/shell/bridge.h"
#include "gui/shell/shell.h"
#include "gui/shell/win32/page_host.h"
#include "gui/shell/win32/save_dialog.h"
#include "gui/shell/win32/single_instance.h"
#include "gui/shell/win32/win32_shell.h"
#include "gui/shell/win32/win32_shell_testing.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::shell {
namespace win32 {
namespace {

// Window class names that register_classes registers. window_proc serves kWindowClass and
// Win32App::host_proc serves kHostClass.
constexpr wchar_t kWindowClass[] = L"VarnimothShellWindow";
constexpr wchar_t kHostClass[] = L"VarnimothShellHost";
// The boxed function in lParam is owned by whoever ends up holding it. host_proc frees it after
// running it, and run_on_main_thread frees it when the post fails, so each box is deleted exactly
// once.
constexpr UINT kRunMessage = WM_APP + 1;   // lParam: std::function<void()>*
// The tray icon sends its mouse and menu notifications to the host window under this message. With
// NOTIFYICON_VERSION_4, LOWORD(lParam) carries the notification itself.
constexpr UINT kTrayMessage = WM_APP + 2;  // the tray icon's callback
// Menu item i gets command id kFirstMenuId + i, so a three-item menu uses 1000, 1001 and 1002.
// menu_command and menu_command_of undo and apply this offset.
constexpr UINT kFirstMenuId = 1000;
// The icon's id under host_. NIM_ADD and NIM_DELETE must both name this id and the same window.
constexpr UINT kTrayId = 1;

// GetLastError is read at once, so call this right after the failing call, before anything else
// can overwrite the code. The result looks like "SetWindowPos failed: Win32 error 5".
std::string win32_error(std::string_view call) {
  const DWORD code = GetLastError();
  return std::string(call) + " failed: Win32 error " + std::to_string(code);
}

// A text that cannot be converted becomes an empty wide string rather than an error.
std::wstring wide(std::string_view text) { return platform::to_wide(text).value_or(std::wstring()); }

// The scale of a monitor (1.0 at 96 dots per inch).
double monitor_scale(HMONITOR monitor) {
  UINT x = 96, y = 96;
  // A failed query or a zero DPI falls back to 1.0, so no caller scales by zero. For example, 144
  // DPI gives 1.5 and 120 DPI gives 1.25.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return 1.0;
  return x / 96.0;
}

// Position and size come from the work area (rcWork), not the full monitor rectangle, and negative
// extents clamp to 0. A null handle, which MONITOR_DEFAULTTONULL yields for a window on no
// monitor, gives nullopt.
std::optional<Monitor> monitor_info(HMONITOR handle) {
  if (!handle) return std::nullopt;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return std::nullopt;
  const RECT& work = info.rcWork;
  return Monitor{work.left, work.top, static_cast<std::uint32_t>(std::max<LONG>(work.right - work.left, 0)),
                 static_cast<std::uint32_t>(std::max<LONG>(work.bottom - work.top, 0)), monitor_scale(handle)};
}

// The primary monitor's top-left corner is the virtual screen's origin, so (0,0) always lies on
// it.
HMONITOR primary_monitor_handle() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

// Base64 through the system's own codec (crypt32).
std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Empty input returns an empty text without calling the codec. A codec failure also returns
  // empty, so the two cannot be told apart.
  if (bytes.empty()) return {};
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  // First pass: with no buffer, the codec reports the size needed, including the terminating null.
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, nullptr, &size)) return {};
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, out.data(), &size)) return {};
  // On success the second pass sets size to the characters written without the null, so this
  // resize drops the trailing null.
  out.resize(size);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Empty text counts as valid and gives no bytes, while malformed text gives nullopt. The decoder
  // uses the same two passes as base64: size first, then fill and trim.
  if (text.empty()) return std::vector<std::uint8_t>{};
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr))
    return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size,
                            nullptr, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

// An image as 8-bit RGBA through the system's codecs (WIC).
std::expected<gui::RgbaImage, std::string> decode_png(const std::vector<std::uint8_t>& bytes) {
  // HRESULTs here are printed in decimal. For example, E_FAIL reads "HRESULT 2147500037".
  const auto failed = [](std::string_view call, HRESULT hr) {
    return std::unexpected(std::string(call) + " failed: HRESULT " + std::to_string(static_cast<unsigned long>(hr)));
  };
  IWICImagingFactory* factory = nullptr;
  // This needs COM initialised on the calling thread; build does that for the main thread.
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return failed("CoCreateInstance(WICImagingFactory)", hr);
  // The result starts as an error, so any path that never assigns it still reports failure.
  std::expected<gui::RgbaImage, std::string> out = std::unexpected(std::string("no image"));
  IStream* stream = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* rgba = nullptr;
  if (!stream) {
    out = std::unexpected(std::string("SHCreateMemStream returned no stream"));
  } else if (FAILED(hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
    out = failed("CreateDecoderFromStream", hr);
  } else if (FAILED(hr = decoder->GetFrame(0, &frame))) {
    out = failed("GetFrame", hr);
  } else if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame, &rgba))) {
    out = failed("WICConvertBitmapSource", hr);
  } else {
    gui::RgbaImage image;
    if (FAILED(hr = rgba->GetSize(&image.width, &image.height))) {
      out = failed("GetSize", hr);
    } else {
      // Widening to std::size_t before multiplying keeps large images from overflowing 32 bits.
      // For example, 800x600 gives 1,920,000 bytes.
      image.pixels.resize(std::size_t{image.width} * image.height * 4);
      // A null rectangle copies the whole frame. The stride is width * 4, so rows are packed with
      // no padding.
      hr = rgba->CopyPixels(nullptr, image.width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data());
      if (FAILED(hr))
        out = failed("CopyPixels", hr);
      else
        out = std::move(image);
    }
  }
  // Objects are released in reverse order of acquisition. Any object an early failure left null is
  // skipped.
  for (IUnknown* p : {static_cast<IUnknown*>(rgba), static_cast<IUnknown*>(frame), static_cast<IUnknown*>(decoder),
                      static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)})
    if (p) p->Release();
  return out;
}

class Win32App;

// Owns one top-level HWND and the PageHost in its client area. It must be held by a shared_ptr:
// handle, message_from_page and the page callbacks use shared_from_this and weak_from_this.
class Win32Window final : public Window, public std::enable_shared_from_this<Win32Window> {
 public:
  Win32Window(Win32App& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~Win32Window() override {
    // The page goes first, while its parent HWND still exists. Clearing GWLP_USERDATA next means
    // the WM_DESTROY that DestroyWindow sends no longer reaches handle on this half-destroyed
    // object.
    page_.reset();
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  const std::string& label() const override { return label_; }

  Result unminimize() override {
    // Only a minimized window is restored; a maximized one keeps its state.
    return with_hwnd([](HWND h) {
      if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
    });
  }
  Result show() override {
    return with_hwnd([](HWND h) {
      if (!IsWindowVisible(h)) ShowWindow(h, SW_SHOW);
    });
  }
  Result hide() override { return with_hwnd([](HWND h) { ShowWindow(h, SW_HIDE); }); }
  // The outcome of SetForegroundWindow is not checked.
  Result set_focus() override {
    if (!hwnd_) return std::unexpected(closed_text());
    SetForegroundWindow(hwnd_);
    // SetFocus returns the previous focus window, which may legitimately be null. Clearing the
    // last error first separates that case from a real failure.
    SetLastError(ERROR_SUCCESS);
    if (!SetFocus(hwnd_) && GetLastError() != ERROR_SUCCESS) return std::unexpected(win32_error("SetFocus"));
    return {};
  }
  Result maximize() override { return with_hwnd([](HWND h) { ShowWindow(h, SW_MAXIMIZE); }); }
  // size is the client area in logical pixels. outer_size converts it to the window's outer
  // physical size at its current DPI.
  Result set_size(LogicalSize size) override {
    if (!hwnd_) return std::unexpected(closed_text());
    const SIZE outer = outer_size(size);
    if (!SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
      return std::unexpected(win32_error("SetWindowPos"));
    return {};
  }
  Result set_min_size(LogicalSize size) override {
    if (!hwnd_) return std::unexpected(closed_text());
    // The minimum is only stored here. It applies from the next WM_GETMINMAXINFO onwards, that is,
    // the next time the window is sized.
    min_inner_ = size;
    return {};
  }
  Result set_position(LogicalPosition position) override {
    if (!hwnd_) return std::unexpected(closed_text());
    // The position is scaled by the monitor the window is on now. For example, (100, 50) at scale
    // 1.5 becomes (150, 75).
    const double s = scale();
    if (!SetWindowPos(hwnd_, nullptr, static_cast<int>(std::lround(position.x * s)),
                      static_cast<int>(std::lround(position.y * s)), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
      return std::unexpected(win32_error("SetWindowPos"));
    return {};
  }
  Result close() override {
    if (!hwnd_) return std::unexpected(closed_text());
    // The close is posted rather than done here, so it returns before WM_CLOSE is handled. There,
    // hooks may still prevent it.
    if (!PostMessageW(hwnd_, WM_CLOSE, 0, 0)) return std::unexpected(win32_error("PostMessageW"));
    return {};
  }

  std::expected<bool, std::string> is_visible() const override {
    if (!hwnd_) return std::unexpected(closed_text());
    return IsWindowVisible(hwnd_) != FALSE;
  }
  std::expected<bool, std::string> is_maximized() const override {
    if (!hwnd_) return std::unexpected(closed_text());
    return IsZoomed(hwnd_) != FALSE;
  }

  std::expected<std::optional<Monitor>, std::string> current_monitor() const override {
    if (!hwnd_) return std::unexpected(closed_text());
    // Gives nullopt when the window lies on no monitor.
    return monitor_info(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL));
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override {
    return monitor_info(primary_monitor_handle());
  }

  Result eval(std::string_view script) override {
    // Windows created without an engine have no page, so every page operation returns this error.
    if (!page_) return std::unexpected(no_page_text());
    return page_->eval(std::string(script));
  }
  Result print() override { return eval("window.print()"); }
  void on_page_load(std::function<void(Window&, const PageLoad&)> hook) override {
    // Hooks accumulate and are never removed. Each one runs on every page load of this window.
    page_load_hooks_.push_back(std::move(hook));
  }
  Result with_webview(std::function<void(NativeWebview)> work) override {
    if (!page_) return std::unexpected(no_page_text());
    return page_->with_native(std::move(work));
  }
  Result navigate(std::string_view url) override {
    if (!page_) return std::unexpected(no_page_text());
    return page_->navigate(std::string(url));
  }
  Result capture_visible(std::function<void(std::expected<gui::RgbaImage, std::string>)> done) override {
    if (!page_) return std::unexpected(no_page_text());
    // Failures from the capture or from decode_png both reach done as an error. A decode error is
    // prefixed with a fixed message.
    return page_->capture_png([done = std::move(done)](std::expected<std::vector<std::uint8_t>, std::string> png) {
      if (!png) return done(std::unexpected(png.error()));
      auto image = decode_png(*png);
      if (!image) return done(std::unexpected("截图解码失败：" + image.error()));
      done(std::move(*image));
    });
  }
  Result print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) override {
    if (!page_) return std::unexpected(no_page_text());
    return page_->print_to_pdf(target.wstring(), std::move(done));
  }

  Result create(const WindowOptions& options);
  // Runs an event script in the page, where the page's bridge hears it.
  void emit(const std::string& script) {
    // Errors from eval are dropped.
    if (page_) (void)page_->eval(script);
  }
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  HWND hwnd() const { return hwnd_; }
  // window_proc calls this at WM_NCCREATE, so hwnd_ is set for the messages that arrive before
  // CreateWindowExW returns.
  void attach(HWND hwnd) { hwnd_ = hwnd; }
  PageHost* page() const { return page_.get(); }

 private:
  std::string closed_text() const { return "the window " + label_ + " is closed"; }
  std::string no_page_text() const { return "the window " + label_ + " has no webview"; }
  template <class F>
  Result with_hwnd(F&& f) {
    if (!hwnd_) return std::unexpected(closed_text());
    f(hwnd_);
    return {};
  }
  double scale() const {
    // The DPI of the window's current monitor. Without a window it assumes 96, and a zero result
    // also maps to 1.0.
    const UINT dpi = hwnd_ ? GetDpiForWindow(hwnd_) : 96;
    return dpi ? dpi / 96.0 : 1.0;
  }
  // The outer size of a window whose client area is `inner` logical pixels.
  SIZE outer_size(LogicalSize inner) const {
    // For example, 800x600 logical at 1.5 gives a 1200x900 client area. AdjustWindowRectExForDpi
    // then adds the frame and caption for style_ at that DPI; each side is at least 1 pixel.
    const double s = scale();
    RECT r{0, 0, std::max(1, static_cast<int>(std::lround(inner.width * s))),
           std::max(1, static_cast<int>(std::lround(inner.height * s)))};
    // The DPI is rebuilt from the scale: 1.5 * 96 = 144.
    AdjustWindowRectExForDpi(&r, style_, FALSE, ex_style_, static_cast<UINT>(std::lround(s * 96)));
    return SIZE{r.right - r.left, r.bottom - r.top};
  }
  void message_from_page(std::string message, std::string page_url, std::function<void(std::string)> post_back);

 public:
  // The loop has ended: the page's browser is closed now, as the process
  // ends without destroying its windows.
  void end_page() { page_.reset(); }

 private:
  // A reference, so the app must outlive every window it creates.
  Win32App& app_;
  std::string label_;
  HWND hwnd_ = nullptr;
  // Set in create and read by outer_size, so size conversions match the frame the window really
  // has. ex_style_ stays 0.
  DWORD style_ = 0;
  DWORD ex_style_ = 0;
  // Empty means no minimum is enforced in WM_GETMINMAXINFO.
  std::optional<LogicalSize> min_inner_;
  std::unique_ptr<PageHost> page_;
  std::vector<std::function<void(Window&, const PageLoad&)>> page_load_hooks_;
};

class Win32App final : public BackendApp<Win32App, Win32Window> {
 public:
  using BackendApp::BackendApp;
  ~Win32App() override {
    // The tray is removed while host_, which NIM_DELETE names, still exists. The windows are
    // closed before the host window is destroyed.
    remove_tray();
    close_windows();
    if (host_) DestroyWindow(host_);
    // Work still running finds no host window: its posts fail and are freed.
    stop_workers();
  }

  Result start();
  void end_pages() {
    // Called by run once the message loop has ended.
    each_window([](Win32Window& window) { window.end_page(); });
  }

  void forget(const std::string& label) {
    // The window object may be the caller: it goes once this message is done.
    if (auto keep = take(label)) run_on_main_thread([keep] {});
  }

  Result create_tray(const TrayOptions& options) override;

  void run_on_main_thread(std::function<void()> work) override {
    // The work runs later, in post order, on the thread that owns host_ when its loop dispatches
    // it. Before start or after host_ is gone, the work is dropped silently.
    auto* boxed = new std::function<void()>(std::move(work));
    if (!host_ || !PostMessageW(host_, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
  }
  // WM_QUIT goes to the calling thread's queue, so this ends run's loop only when called on the
  // main thread.
  static void end_loop() { PostQuitMessage(0); }
  std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name) override {
    return run_save_dialog(proposed_name);
  }

  void set_guard(std::unique_ptr<SingleInstanceGuard> guard) { guard_ = std::move(guard); }
  // The engine keeps a reference to this app's context.
  void set_engine(std::unique_ptr<Engine> engine) { engine_ = std::move(engine); }
  Engine* engine() const { return engine_.get(); }
  HWND host() const { return host_; }
  bool has_tray() const { return tray_ != nullptr; }

  void page_call(std::string message, const BridgeSource& source) {
    // Every message from a page goes to the shared bridge handler, with kAppOrigin as this app's
    // own origin.
    receive_bridge_message(*this, config(), kAppOrigin, message, source);
  }

  bool menu_command(UINT id) {
    // Ids outside the menu's range, including WM_COMMANDs from other sources, return false so
    // host_proc passes them to DefWindowProcW. For example, 1001 selects menu[1].
    if (!tray_ || id < kFirstMenuId || id >= kFirstMenuId + tray_->menu.size()) return false;
    const std::string item = tray_->menu[id - kFirstMenuId].id;
    if (tray_->on_menu_event) tray_->on_menu_event(*this, item);
    return true;
  }
  std::optional<UINT> menu_command_of(std::string_view id) const {
    // Linear search. If ids repeat, the first match wins.
    if (!tray_) return std::nullopt;
    for (std::size_t i = 0; i < tray_->menu.size(); ++i)
      if (tray_->menu[i].id == id) return static_cast<UINT>(kFirstMenuId + i);
    return std::nullopt;
  }
  void tray_mouse(UINT message);

 private:
  static LRESULT CALLBACK host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void remove_tray() {
    if (!tray_) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = host_;
    data.uID = kTrayId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (tray_menu_) DestroyMenu(tray_menu_);
    if (tray_icon_) DestroyIcon(tray_icon_);
    tray_.reset();
  }

  std::unique_ptr<Engine> engine_;
  HWND host_ = nullptr;
  // A copy of the options: its menu order fixes the command ids and its callbacks receive the
  // events. Null means there is no tray.
  std::unique_ptr<TrayOptions> tray_;
  HMENU tray_menu_ = nullptr;
  HICON tray_icon_ = nullptr;
  std::unique_ptr<SingleInstanceGuard> guard_;
};

// ---- windows ---------------------------------------------------------------------

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // WM_NCCREATE carries lpCreateParams, the Win32Window passed to CreateWindowExW. Storing it
    // here lets every later message find the object.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // Messages come before CreateWindowExW returns the handle.
    static_cast<Win32Window*>(create->lpCreateParams)->attach(hwnd);
  }
  // Messages before WM_NCCREATE, or after WM_DESTROY cleared the user data, go to DefWindowProcW.
  if (auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
    return window->handle(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool register_classes(HINSTANCE instance, WNDPROC host_proc) {
  WNDCLASSEXW window{};
  window.cbSize = sizeof window;
  window.lpfnWndProc = window_proc;
  window.hInstance = instance;
  window.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  // Uses the executable's icon resource with id 1.
  window.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window.lpszClassName = kWindowClass;
  WNDCLASSEXW host{};
  host.cbSize = sizeof host;
  host.lpfnWndProc = host_proc;
  host.hInstance = instance;
  host.lpszClassName = kHostClass;
  // ERROR_CLASS_ALREADY_EXISTS counts as success, so a second call in the same process still
  // succeeds.
  const auto ok = [](ATOM atom) { return atom != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS; };
  return ok(RegisterClassExW(&window)) && ok(RegisterClassExW(&host));
}

Result Win32Window::create(const WindowOptions& options) {
  style_ = WS_OVERLAPPEDWINDOW;
  // A fixed-size window loses its sizing border and maximize box. outer_size then uses this
  // reduced style.
  if (!options.resizable) style_ &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (options.min_inner_size) min_inner_ = options.min_inner_size;
  const std::wstring title = wide(options.title);
  // this becomes the creation parameter that window_proc picks up. The window starts hidden, with
  // the system's default position and size.
  hwnd_ = CreateWindowExW(ex_style_, kWindowClass, title.c_str(), style_, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return std::unexpected(win32_error("CreateWindowExW"));

  // The size comes with the monitor's scale, known once the window exists.
  const SIZE outer = outer_size(options.inner_size);
  // Unless centring succeeds, x stays CW_USEDEFAULT and SWP_NOMOVE keeps the system's position;
  // only the size is applied.
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (options.centered) {
    if (const auto primary = monitor_info(primary_monitor_handle())) {
      // For example, a work area 1920 wide at x 0 and an outer width of 1220 give x = 350.
      x = primary->x + (static_cast<int>(primary->width) - outer.cx) / 2;
      y = primary->y + (static_cast<int>(primary->height) - outer.cy) / 2;
    }
  }
  if (x == CW_USEDEFAULT) flags |= SWP_NOMOVE;
  SetWindowPos(hwnd_, nullptr, x, y, outer.cx, outer.cy, flags);

  if (Engine* engine = app_.engine()) {
    // App URLs are resolved against kAppOrigin, and other URLs are used as given. own tells the
    // engine which case applies.
    const bool own = options.url.kind == WebviewUrl::Kind::app;
    const std::string url = own ? app_url(kAppOrigin, options.url.value) : options.url.value;
    PageEvents events;
    // The callbacks hold weak pointers, so the page never keeps its window alive. Events that
    // arrive after the window is gone are dropped.
    events.on_load = [weak = weak_from_this()](const PageLoad& load) {
      auto self = weak.lock();
      if (!self) return;
      // The hooks run over a copy, so a hook that adds another hook does not disturb the loop.
      for (auto hooks = self->page_load_hooks_; auto& hook : hooks) hook(*self, load);
    };
    events.on_message = [weak = weak_from_this()](std::string message, std::string page_url,
                                                  std::function<void(std::string)> post_back) {
      if (auto self = weak.lock()) self->message_from_page(std::move(message), std::move(page_url), std::move(post_back));
    };
    auto page = engine->attach(hwnd_, url, own, options, std::move(events));
    if (!page) return std::unexpected(page.error());
    page_ = std::move(*page);
    RECT client{};
    GetClientRect(hwnd_, &client);
    // The first fit of the page to the client area; WM_SIZE keeps it fitted afterwards.
    page_->resize(client);
  }
  // The window is shown only after the page is attached and sized.
  if (options.visible) ShowWindow(hwnd_, SW_SHOWNORMAL);
  return {};
}

void Win32Window::message_from_page(std::string message, std::string page_url,
                                    std::function<void(std::string)> post_back) {
  BridgeSource source;
  // The source holds a shared reference to the window, which keeps it alive for as long as the
  // bridge keeps the source.
  source.window = shared_from_this();
  source.engine_page_url = std::move(page_url);
  source.from_base64 = from_base64;
  // The answer goes back on the main thread, whichever thread it comes from.
  source.reply_to = [&app = app_, post_back](std::optional<std::int64_t> id) {
    // The app is captured by reference, so it must outlive any pending reply.
    return [&app, post_back, id](ReplyPayload payload) {
      std::string out = "{\"__varnimothBridge\":\"reply\",\"id\":" + (id ? std::to_string(*id) : std::string("null")) +
                        ",\"reply\":" + json::quote(reply_envelope(payload, base64)) + "}";
      // Even a reply made on the main thread is posted, so post_back always runs later from the
      // loop and never inside its caller.
      app.run_on_main_thread([post_back, out = std::move(out)] { post_back(out); });
    };
  };
  app_.page_call(std::move(message), source);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE: {
      WindowEvent event{WindowEvent::Kind::close_requested};
      // keep holds the window alive while the close hooks run, in case one of them drops the app's
      // last reference.
      auto keep = shared_from_this();
      app_.window_event(*this, event);
      if (!event.close_prevented) DestroyWindow(hwnd_);
      return 0;
    }
    case WM_DESTROY: {
      auto keep = shared_from_this();
      // The page goes while hwnd_ is still valid. Cleared user data sends later messages, such as
      // WM_NCDESTROY, to DefWindowProcW, and a null hwnd_ makes every method report the window as
      // closed.
      page_.reset();
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      WindowEvent event{WindowEvent::Kind::destroyed};
      app_.window_event(*this, event);
      // The app drops its entry only after the destroyed event, and forget defers the actual
      // release past this message.
      app_.forget(label_);
      return 0;
    }
    case WM_SIZE:
      if (page_) {
        RECT client{};
        GetClientRect(hwnd_, &client);
        page_->resize(client);
      }
      break;
    // For example, a minimum of 400x300 at scale 1.25 gives a 500x375 client area plus the frame.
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
      // Adopting the suggested rectangle keeps the logical size on the new monitor. The WM_SIZE
      // that follows refits the page.
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

// ---- the host window: work for the main thread, the tray's messages ----------------

LRESULT CALLBACK Win32App::host_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // The app pointer is stored on the first message that carries it. Before that, app is null and
    // tray or command messages are ignored.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<Win32App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case kRunMessage: {
      // The unique_ptr frees the box however the work ends. An empty function is skipped, and work
      // runs even when app is null.
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
      if (work && *work) (*work)();
      return 0;
    }
    case kTrayMessage:
      // Under NOTIFYICON_VERSION_4, LOWORD(lParam) is the notification and HIWORD(lParam) is the
      // icon id.
      if (app) app->tray_mouse(LOWORD(lparam));
      return 0;
    case WM_COMMAND:
      if (app && app->menu_command(LOWORD(wparam))) return 0;
      break;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// start must succeed before create_tray or run_on_main_thread can work, since both need host_.
Result Win32App::start() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!register_classes(instance, host_proc)) return std::unexpected(win32_error("RegisterClassExW"));
  // A hidden top-level window rather than a message-only one: the tray menu
  // needs an owner that can come to the foreground.
  host_ = CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (!host_) return std::unexpected(win32_error("CreateWindowExW"));
  return {};
}

// ---- tray ------------------------------------------------------------------------------

HICON icon_from_rgba(const TrayIcon& icon) {
  // Zero sizes and buffers shorter than width * height * 4 give no icon; for example, 16x16 needs
  // 1024 bytes. Extra bytes are ignored.
  if (!icon.width || !icon.height || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // With these masks a 32-bit pixel is 0xAARRGGBB, which on little-endian memory is laid out B, G,
  // R, A.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  // The screen DC is needed only to create the DIB section, so it is released right away.
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Red and blue swap per pixel. For example, opaque red (255,0,0,255) is stored as bytes
  // 0,0,255,255.
  for (std::size_t i = 0; i < std::size_t{icon.width} * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // ICONINFO needs a mask bitmap; this one is monochrome and the same size as the image.
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // CreateIconIndirect copies the bitmaps, so both are deleted right after.
  HICON result = CreateIconIndirect(&info);
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return result;
}

Result Win32App::create_tray(const TrayOptions& options) {
  // At most one tray. A second call fails without touching the first.
  if (tray_) return std::unexpected(std::string("the tray exists already"));
  HMENU menu = CreatePopupMenu();
  if (!menu) return std::unexpected(win32_error("CreatePopupMenu"));
  // Item i gets command id kFirstMenuId + i. A failure part way destroys the whole menu.
  for (std::size_t i = 0; i < options.menu.size(); ++i) {
    const auto& item = options.menu[i];
    const std::wstring text = wide(item.text);
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (!AppendMenuW(menu, flags, kFirstMenuId + i, text.c_str())) {
      const std::string error = "cannot create the menu item " + item.id + ": " + win32_error("AppendMenuW");
      DestroyMenu(menu);
      return std::unexpected(error);
    }
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayId;
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  // Only an icon made here is owned and later destroyed; the shared system icon is not.
  HICON icon = options.icon ? icon_from_rgba(*options.icon) : nullptr;
  data.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = wide(options.tooltip);
  // At most size - 1 characters are copied. The zeroed struct supplies the terminator, so longer
  // tips are cut.
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    const std::string error = win32_error("Shell_NotifyIconW");
    DestroyMenu(menu);
    if (icon) DestroyIcon(icon);
    return std::unexpected(error);
  }
  // Set after NIM_ADD; its result is not checked. Version 4 fixes the callback layout host_proc
  // relies on and makes the shell send WM_CONTEXTMENU.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  // The tray state is stored only once every step has succeeded.
  tray_ = std::make_unique<TrayOptions>(options);
  tray_menu_ = menu;
  tray_icon_ = icon;
  return {};
}

// Maps the icon's notifications to TrayIconEvent. Notifications not listed are ignored.
void Win32App::tray_mouse(UINT message) {
  if (!tray_) return;
  TrayIconEvent event;
  switch (message) {
    case WM_LBUTTONUP: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up}; break;
    case WM_LBUTTONDOWN: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::down}; break;
    // A double click is reported with the button state up.
    case WM_LBUTTONDBLCLK: event = {TrayIconEvent::Kind::double_click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up}; break;
    case WM_RBUTTONDOWN: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::down}; break;
    case WM_RBUTTONUP: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::up}; break;
    case WM_CONTEXTMENU: {
      // The icon's menu request (right button or keyboard), which the shell
      // sends after the button's own messages: the menu opens here only.
      POINT at{};
      GetCursorPos(&at);
      // Bringing host_ to the foreground and posting WM_NULL afterwards lets the menu close when
      // the user clicks elsewhere. A chosen item arrives as WM_COMMAND on host_, which
      // menu_command handles.
      SetForegroundWindow(host_);
      TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, host_, nullptr);
      PostMessageW(host_, WM_NULL, 0, 0);
      return;
    }
    // A move sets only the kind; the button fields keep their defaults.
    case WM_MOUSEMOVE: event.kind = TrayIconEvent::Kind::move; break;
    default: return;
  }
  if (tray_->on_icon_event) tray_->on_icon_event(*this, event);
}

}  // namespace

// Selects a tray menu item by id. SendMessageW is synchronous, so on_menu_event has already run
// when this returns true.
bool activate_tray_item(App& app, std::string_view id) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w) return false;
  const auto command = w->menu_command_of(id);
  if (!command) return false;
  // Through the host window, as the menu's own WM_COMMAND arrives.
  SendMessageW(w->host(), WM_COMMAND, MAKEWPARAM(*command, 0), 0);
  return true;
}

// Acts as a left-button release on the icon, delivered synchronously as a left click with state
// up.
bool click_tray_icon(App& app) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w || !w->has_tray()) return false;
  SendMessageW(w->host(), kTrayMessage, kTrayId, MAKELPARAM(WM_LBUTTONUP, kTrayId));
  return true;
}

// Returns null for windows of another backend and for closed windows.
void* native_window(Window& window) {
  auto* w = dynamic_cast<Win32Window*>(&window);
  return w ? w->hwnd() : nullptr;
}

std::expected<Built, std::string> build_with(varnimoth::app_context::AppContext context, ShellConfig config,
                                             BuildOptions options) {
  // Per-monitor DPI: the layer's logical pixels follow each monitor's scale.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  // The guard first: a second start hands over before it opens anything.
  const std::string scope =
      options.instance_scope.empty() ? single_instance_scope(context.config.identifier) : options.instance_scope;
  // Holds the arguments and working directory of this process.
  const StartRequest start = this_start();
  // Lets the guard's callback reach an app that does not exist yet at claim time. It stays null
  // until every step below succeeds, so second starts arriving earlier are dropped. The callback
  // re-posts to the main thread and reads holder again there.
  auto holder = std::make_shared<std::atomic<Win32App*>>(nullptr);
  auto [outcome, guard] =
      SingleInstanceGuard::claim(scope, start.args, start.cwd, [holder](std::vector<std::string> a, std::string c) {
        Win32App* app = holder->load();
        if (!app) return;
        app->run_on_main_thread([holder, later = StartRequest{std::move(a), std::move(c)}]() mutable {
          if (Win32App* app = holder->load()) app->second_start(std::move(later));
        });
      });
  // Another instance took this start, so no app is built.
  if (outcome == SingleInstanceGuard::Outcome::handed_over) return Built{nullptr, true};

  auto app = std::make_unique<Win32App>(std::move(context), std::move(config));
  // No runtime, no shell: the caller reports why.
  if (options.engine) {
    auto loaded = options.engine(app->context());
    if (!loaded) return std::unexpected(loaded.error());
    app->set_engine(std::move(*loaded));
  }
  if (auto started = app->start(); !started) return std::unexpected(started.error());
  // The app keeps the guard, so the claim lasts as long as the app. On the earlier error returns,
  // the guard is released.
  app->set_guard(std::move(guard));
  holder->store(app.get());
  return Built{std::move(app), false};
}

}  // namespace win32

std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config) {
  // WebView2 runs in a single-threaded apartment on the main thread.
  // A thread already in the multithreaded apartment cannot host it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, meaning the thread was already single-threaded, is not FAILED, so it passes.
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
  // The reference dynamic_cast throws std::bad_cast if app belongs to another backend.
  auto& w = dynamic_cast<win32::Win32App&>(app);
  // The set-up step runs first thing once the loop runs.
  w.run_on_main_thread([&w] { w.setup_step(); });
  MSG message;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Pages are closed after the loop ends, while the windows stay.
  w.end_pages();
  return w.loop_outcome();
}

}  // namespace vdesk::shell
