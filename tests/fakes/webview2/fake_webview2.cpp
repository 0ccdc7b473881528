// A stand-in for the WebView2 runtime's client library
// (EmbeddedBrowserWebView.dll), so the Windows tests can run the program's
// WebView2 host under Wine. It implements the interfaces the host calls, with
// the host's own declarations, and nothing of a browser: no page is parsed
// and no script runs. What the host does is written down; what a page would
// do, a test asks for.
//
// The control folder named by VARNIMOTH_FAKE_WEBVIEW2_DIR:
//   events.jsonl    one JSON object a line, appended as things happen (see log()),
//                   each stamped "ms": this process's steady clock in milliseconds
//                   when it was written (the host's own clock), so a test judges the
//                   time between two events by the runtime's side, not by when it read them
//   config.json     read at each creation, navigation and capture, optional:
//                   {"assets": [url...], "capture": [width, height],
//                    "refuse_environment": hr, "fail_environment": hr,
//                    "fail_controller": hr,
//                    "fail_once": {"creation": "environment" or "controller",
//                                  "at": n (the n-th of them, from 1), "hr": hr},
//                    "fail_from": {the same: the n-th and every one after it},
//                    "hold_navigations": true,
//                    "drop_handlers_in_dispatch": true}
//   requests/*.json a test's asks, taken in name order (write them whole, then
//                   rename into place):
//                   {"op": "message", "webview": n, "source": url, "message": text}
//                   {"op": "request", "webview": n, "uris": [url...]}
//                   {"op": "context_menu", "webview": n, "items": [{"name": ..., "kind": k}...]}
//                     (a right click: the engine's items, kind 3 a separator, go to
//                     the host's ContextMenuRequested handlers; "context_menu" with
//                     "offered" and "shown" says what the menu would show)
//                   {"op": "process_failed", "webview": n, "kind": k}
//                   {"op": "new_window", "webview": n, "uri": url}
//                   {"op": "finish_navigation", "webview": n}
//                   {"op": "batch", "asks": [ask...]} (in one go, in order)
//                   {"op": "hang", "webview": n, "every_ms": ms}
//                     (the renderer stops answering: RENDER_PROCESS_UNRESPONSIVE
//                     every `ms`, 15000 when not given, as Chromium's hang
//                     monitor reports while the user gives input, until
//                     {"op": "answer", "webview": n}, or {"op": "answer", "webview": n,
//                     "reloaded": true}: the page comes back through a reload that took,
//                     a new document, whose navigation completes while the question asked
//                     of the old one fails)
//                   {"op": "navigate_top", "webview": n, "uri": url}
//                     (the top frame goes elsewhere: a dropped link, a link
//                     without a target, the page's own move)
//                   each is answered by {"event": "done", "request": file name}
//   bodies/<n>.bin  the body of the n-th served response
//
// Of a window's conventions it records the runtime type, the user data
// folder and which copy of this library the environment was made with (a
// copy in a fixed-version runtime's folder serves as one), put_IsVisible
// ("visible", as a minimised window hides its page) and
// NotifyParentWindowPositionChanged ("position_changed").
//
// What it models besides the calls themselves:
//   - environment creation refused at the call, and environment and
//     controller creation that completes, with the HRESULT a test chose
//     ("environment_failed", "controller_failed");
//   - one creation that fails among others (config "fail_once"), or every
//     one from some on (config "fail_from");
//   - navigation: NavigationStarting (which may cancel it: "navigation_cancelled",
//     then NavigationCompleted with the page as it was), the document made with the scripts
//     added so far, the page's own request through the resource filters,
//     NavigationCompleted; held back until the test lets it go when
//     "hold_navigations" is set ("navigation_held");
//   - a script run before the webview's first navigation has completed goes
//     to the blank document that navigation replaces ("lost": true);
//   - the settings the host puts (AreDevToolsEnabled, "settings"), MoveFocus
//     ("move_focus"), Reload (the page navigated again, "reload");
//   - ProcessFailed of any kind, raised by the test. A render process's end
//     leaves the webview as it is, as with one the runtime has restarted; the
//     browser process's end closes the webview first ("browser_exited"), as
//     the runtime does: its handlers go, and every call fails as on a closed
//     one (E_ABORT; the controller's ERROR_INVALID_STATE); "closed" says
//     whether the host closed its controller from inside a handler
//     ("in_dispatch") and after the browser's end ("after_browser_exit");
//   - a hang (op "hang"): RENDER_PROCESS_UNRESPONSIVE raised again and again
//     until the page answers; a Reload meanwhile does not take ("reload"
//     with "hung": true), and a script's completion waits for the answer
//     ("execute_script" with "held": true);
//   - a runtime that keeps no reference of its own to a ProcessFailed handler
//     while calling it (config "drop_handlers_in_dispatch"): a handler that a
//     Close inside it frees is written down ("handler_freed_in_dispatch");
//   - NewWindowRequested, raised by the test: what the handlers made of it
//     and what the opener receives ("new_window": a bare popup when
//     unhandled, null when handled without a webview);
//   - a right click's ContextMenuRequested (above);
//   - capture (a PNG of the configured size) and PrintToPdf (a small PDF).
// It does not model: several webviews sharing one browser process (a
// browser's end closes only the webview it is raised on), the environment
// going on after its browser's end (a new one is made on the same folder),
// BrowserProcessExited of the environment, the process ids, exit codes and
// reasons of ProcessFailed's newer arguments, a hang that ends by itself, navigation failures and error pages,
// NavigationCompleted's arguments (success, status), redirects, downloads and DownloadStarting, permissions, script
// dialogs, submenus, icons or custom items of a context menu, a runtime without ContextMenuRequested (older than 1185),
// focus leaving the page (MoveFocusRequested, GotFocus/LostFocus), accelerator keys, zoom and DPI changes, that a
// hidden controller stops drawing, popups placed from the window's position, the rest of a fixed-version runtime's
// files, the user data folder's contents, and what a page's own scripts would do.
//
// Completions and events arrive on the thread that made the environment,
// through its message loop, as the runtime's do; a call from another thread
// is refused with RPC_E_WRONG_THREAD, as the runtime refuses it, and written
// down ("wrong_thread"), as is an AddRef or Release of one of its objects on
// another thread (counted per thread: "count_on_thread") and a handler that
// does not answer its own interface id ("handler_iid").
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gui/shell/win32/webview2.h"

namespace {

using namespace vdesk::shell::win32::wv2;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A string handed out the COM way: the caller frees it with CoTaskMemFree.
HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
  return S_OK;
}

// ---- the control folder --------------------------------------------------------------

class Control {
 public:
  static Control& get() {
    static Control control;
    return control;
  }
  bool active() const { return dir_.has_value(); }

  void log(json event) {
    if (!dir_) return;
    event["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    // One write per line, so a reader never sees half of one.
    const HANDLE file =
        CreateFileW((*dir_ / L"events.jsonl").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }

  json config() const {
    if (!dir_) return json::object();
    std::ifstream in(*dir_ / L"config.json", std::ios::binary);
    if (!in) return json::object();
    json parsed = json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }

  // Keeps a served body; its file name.
  std::string keep_body(const std::string& bytes) {
    if (!dir_) return {};
    const std::string name = std::to_string(++bodies_) + ".bin";
    std::error_code ec;
    fs::create_directories(*dir_ / L"bodies", ec);
    std::ofstream(*dir_ / L"bodies" / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return name;
  }

  // The test's waiting asks, oldest name first, taken out of the folder.
  std::vector<std::pair<std::string, json>> take_requests() {
    std::vector<std::pair<std::string, json>> out;
    if (!dir_) return out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(*dir_ / L"requests", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == L".json") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      json parsed;
      {
        std::ifstream in(file, std::ios::binary);
        parsed = json::parse(in, nullptr, false);
      }
      // An ask that cannot be read yet (a reader elsewhere holds it, or it is
      // not all there) waits for a later turn, then fails as unreadable; an
      // ask run out of order would confuse the test more.
      const std::string name = utf8(file.filename().c_str());
      if (parsed.is_discarded()) {
        const auto first = unreadable_.try_emplace(name, std::chrono::steady_clock::now()).first->second;
        if (std::chrono::steady_clock::now() - first < std::chrono::seconds(5)) break;
        parsed = json{{"op", "unreadable"}};
      }
      unreadable_.erase(name);
      fs::remove(file, ec);
      out.emplace_back(name, std::move(parsed));
    }
    return out;
  }

 private:
  Control() {
    wchar_t value[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableW(L"VARNIMOTH_FAKE_WEBVIEW2_DIR", value, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return;
    dir_ = fs::path(value);
    std::error_code ec;
    fs::create_directories(*dir_ / L"requests", ec);
  }
  std::optional<fs::path> dir_;
  std::map<std::string, std::chrono::steady_clock::time_point> unreadable_;  // since when
  std::mutex mutex_;
  std::atomic<int> bodies_{0};
};

void log(json event) { Control::get().log(std::move(event)); }

// The HRESULT a test chose for a creation to fail with (config.json
// {"refuse_environment": hr}, {"fail_environment": hr} or
// {"fail_controller": hr}, hr a number).
std::optional<HRESULT> chosen_failure(const char* key) {
  const json config = Control::get().config();
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer()) return std::nullopt;
  return static_cast<HRESULT>(it->get<std::int64_t>());
}

// The `made`-th creation of its kind ("environment", "controller"), from 1,
// is one that config "fail_once" (that one only) or "fail_from" (that one
// and every later one) chose to fail: its HRESULT.
std::optional<HRESULT> chosen_creation_failure(const char* creation, int made) {
  const json config = Control::get().config();
  for (const bool from : {false, true}) {
    const json chosen = config.value(from ? "fail_from" : "fail_once", json::object());
    if (!chosen.is_object() || chosen.value("creation", "") != creation) continue;
    const int at = chosen.value("at", 0);
    if (at > 0 && (made == at || (from && made > at)))
      return static_cast<HRESULT>(chosen.value("hr", static_cast<std::int64_t>(E_FAIL)));
  }
  return std::nullopt;
}

// ---- the owner thread's queue ------------------------------------------------------------

constexpr UINT kRunQueued = WM_APP + 1;
constexpr UINT_PTR kPollTimer = 1;

void take_test_requests();

// Work for the thread that made the environment, run from its message loop.
class Loop {
 public:
  // The calling thread's loop, made on first use.
  static Loop& here() {
    thread_local Loop loop;
    return loop;
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    PostMessageW(hwnd_, kRunQueued, 0, 0);
  }
  // `work` every `ms` from this thread's loop until stop(id). Owner thread.
  void every(UINT_PTR id, UINT ms, std::function<void()> work) {
    repeating_[id] = std::move(work);
    SetTimer(hwnd_, id, ms, nullptr);
  }
  void stop(UINT_PTR id) {
    KillTimer(hwnd_, id);
    repeating_.erase(id);
  }

 private:
  Loop() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"VarnimothFakeWebView2Loop";
    RegisterClassExW(&cls);
    hwnd_ = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (Control::get().active()) SetTimer(hwnd_, kPollTimer, 50, nullptr);
  }
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message == kRunQueued) {
      self->run();
      return 0;
    }
    if (self && message == WM_TIMER && wparam == kPollTimer) {
      take_test_requests();
      return 0;
    }
    if (self && message == WM_TIMER) {
      // A copy: the work may stop its own timer.
      const auto it = self->repeating_.find(wparam);
      if (it != self->repeating_.end()) {
        auto work = it->second;
        work();
      }
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  void run() {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      ready.swap(queue_);
    }
    for (auto& work : ready) work();
  }

  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::map<UINT_PTR, std::function<void()>> repeating_;
};

// ---- COM objects ---------------------------------------------------------------------------

// Our own interface id: a response or print settings object is one of ours.
constexpr GUID kIID_FakeObject = {0x5d0a7c31, 0x6b7e, 0x4f0e, {0x9a, 0x41, 0x2c, 0x1e, 0x8d, 0x70, 0x33, 0x9b}};

template <class Base>
class Object : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = IsEqualIID(riid, IID_IUnknown) ? static_cast<IUnknown*>(this) : find(riid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Counted per thread: the runtime's objects are referenced and released
  // only on their own thread.
  ULONG STDMETHODCALLTYPE AddRef() override {
    counted("AddRef");
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    counted("Release");
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;
  void counted(const char* call) {
    if (GetCurrentThreadId() == owner_) return;
    static std::mutex mutex;
    static std::map<DWORD, int> elsewhere;  // by thread
    int count = 0;
    {
      std::lock_guard lock(mutex);
      count = ++elsewhere[GetCurrentThreadId()];
    }
    log({{"event", "wrong_thread"},
         {"call", call},
         {"thread", static_cast<unsigned long>(GetCurrentThreadId())},
         {"count_on_thread", count}});
  }
  virtual void* find(REFIID) { return nullptr; }
  // The runtime's objects answer only their own thread.
  bool refused(const char* call) const {
    if (GetCurrentThreadId() == owner_) return false;
    log({{"event", "wrong_thread"}, {"call", call}});
    return true;
  }

 private:
  std::atomic<ULONG> refs_{1};
  DWORD owner_ = GetCurrentThreadId();
};

// A reference to a COM object (the host's or ours).
template <class I>
class Hold {
 public:
  Hold() = default;
  explicit Hold(I* p, bool add = true) : p_(p) {
    if (p_ && add) p_->AddRef();
  }
  Hold(const Hold& o) : Hold(o.p_) {}
  Hold& operator=(Hold o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Hold() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Lets go now: the count the object has left.
  ULONG release() {
    I* p = std::exchange(p_, nullptr);
    return p ? p->Release() : 0;
  }

 private:
  I* p_ = nullptr;
};

// A handler must answer its own interface id besides IUnknown's (COM's
// rule; the runtime may ask). One that does not is written down.
template <class H>
void check_iid(H* handler, const char* name) {
  if (!handler) return;
  void* out = nullptr;
  const bool answers = SUCCEEDED(handler->QueryInterface(IidOf<H>::value, &out)) && out;
  if (out) static_cast<IUnknown*>(out)->Release();
  if (!answers) log({{"event", "handler_iid"}, {"interface", name}});
}

#define FAKE_UNUSED(n) \
  HRESULT STDMETHODCALLTYPE Unused##n() override { return E_NOTIMPL; }
#define FAKE_UNUSED_1_TO_9 \
  FAKE_UNUSED(1)           \
  FAKE_UNUSED(2)           \
  FAKE_UNUSED(3)           \
  FAKE_UNUSED(4)           \
  FAKE_UNUSED(5)           \
  FAKE_UNUSED(6)           \
  FAKE_UNUSED(7)           \
  FAKE_UNUSED(8)           \
  FAKE_UNUSED(9)
#define FAKE_UNUSED_TENS(d) \
  FAKE_UNUSED(d##0)         \
  FAKE_UNUSED(d##1)         \
  FAKE_UNUSED(d##2)         \
  FAKE_UNUSED(d##3)         \
  FAKE_UNUSED(d##4)         \
  FAKE_UNUSED(d##5)         \
  FAKE_UNUSED(d##6)         \
  FAKE_UNUSED(d##7)         \
  FAKE_UNUSED(d##8)         \
  FAKE_UNUSED(d##9)

class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::string reason, std::string headers)
      : content(content), status(status), reason(std::move(reason)), headers(std::move(headers)) {}
  Hold<IStream> content;
  int status;
  std::string reason;
  std::string headers;

 protected:
  void* find(REFIID riid) override { return IsEqualIID(riid, kIID_FakeObject) ? this : nullptr; }
};

class PrintSettings final : public Object<ICoreWebView2PrintSettings> {
 public:
  FAKE_UNUSED_1_TO_9
  FAKE_UNUSED(10)
  HRESULT STDMETHODCALLTYPE put_PageWidth(double v) override { return set("pageWidth", v); }
  HRESULT STDMETHODCALLTYPE put_PageHeight(double v) override { return set("pageHeight", v); }
  HRESULT STDMETHODCALLTYPE put_MarginTop(double v) override { return set("marginTop", v); }
  HRESULT STDMETHODCALLTYPE put_MarginBottom(double v) override { return set("marginBottom", v); }
  HRESULT STDMETHODCALLTYPE put_MarginLeft(double v) override { return set("marginLeft", v); }
  HRESULT STDMETHODCALLTYPE put_MarginRight(double v) override { return set("marginRight", v); }
  // The values in the order they were set.
  json values = json::array();

 protected:
  void* find(REFIID riid) override { return IsEqualIID(riid, kIID_FakeObject) ? this : nullptr; }

 private:
  HRESULT set(const char* name, double value) {
    if (refused(name)) return RPC_E_WRONG_THREAD;
    values.push_back({name, value});
    return S_OK;
  }
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return co_string(L"GET", method); }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(4)
  FAKE_UNUSED(5)

 private:
  std::wstring uri_;
};

class ResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceRequestedArgs(const std::wstring& uri) : request_(new Request(uri), false) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (!request) return E_POINTER;
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Hold<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  ICoreWebView2WebResourceResponse* response() const { return response_.get(); }

 private:
  Hold<ICoreWebView2WebResourceRequest> request_;
  Hold<ICoreWebView2WebResourceResponse> response_;
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationStartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(4)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  bool cancel_ = false;
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return co_string(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return co_string(wide(json(utf8(text_.c_str())).dump()), out);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override { return co_string(text_, text); }

 private:
  std::wstring source_;
  std::wstring text_;
};

// What the host set, written down as it sets it.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  explicit Settings(int webview) : webview_(webview) {}
  FAKE_UNUSED_1_TO_9
  FAKE_UNUSED(10)
  FAKE_UNUSED(11)
  FAKE_UNUSED(12)
  FAKE_UNUSED(13)
  FAKE_UNUSED(14)
  FAKE_UNUSED(15)
  FAKE_UNUSED(16)
  FAKE_UNUSED(17)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override {
    if (refused("put_AreDevToolsEnabled")) return RPC_E_WRONG_THREAD;
    log({{"event", "settings"}, {"webview", webview_}, {"are_dev_tools_enabled", enabled != FALSE}});
    return S_OK;
  }

 private:
  int webview_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) override {
    if (!kind) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

 private:
  ProcessFailedKind kind_;
};

// What the handlers made of a new window request.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    new_window_ = Hold<ICoreWebView2>(window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
    if (!window) return E_POINTER;
    *window = new_window_.get();
    if (*window) (*window)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (!handled) return E_POINTER;
    *handled = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  bool handled() const { return handled_; }
  bool has_new_window() const { return static_cast<bool>(new_window_); }

 private:
  std::wstring uri_;
  Hold<ICoreWebView2> new_window_;
  bool handled_ = false;
};

// The whole of a stream from where it stands.
std::string read_all(IStream* stream) {
  std::string out;
  if (!stream) return out;
  char chunk[65536];
  for (;;) {
    ULONG read = 0;
    if (FAILED(stream->Read(chunk, sizeof chunk, &read)) || read == 0) break;
    out.append(chunk, read);
  }
  return out;
}

// A PNG of the given size into `stream`, through the system's codecs.
HRESULT write_png(IStream* stream, UINT width, UINT height) {
  std::vector<BYTE> pixels(std::size_t{width} * height * 4);
  for (UINT y = 0; y < height; ++y)
    for (UINT x = 0; x < width; ++x) {
      BYTE* p = &pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<BYTE>(x * 255 / std::max(width, 1u));
      p[1] = static_cast<BYTE>(y * 255 / std::max(height, 1u));
      p[2] = 0x80;
      p[3] = 0xFF;
    }
  IWICImagingFactory* factory = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  IPropertyBag2* props = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, &props);
  if (SUCCEEDED(hr)) hr = frame->Initialize(props);
  if (SUCCEEDED(hr)) hr = frame->SetSize(width, height);
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (SUCCEEDED(hr)) hr = frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()), pixels.data());
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  for (IUnknown* p : {static_cast<IUnknown*>(props), static_cast<IUnknown*>(frame), static_cast<IUnknown*>(encoder),
                      static_cast<IUnknown*>(factory)})
    if (p) p->Release();
  return hr;
}

constexpr char kSmallPdf[] =
    "%PDF-1.4\n"
    "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
    "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
    "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]>> endobj\n"
    "trailer <</Root 1 0 R>>\n"
    "%%EOF\n";

// `*` matches any run of characters, as in the runtime's filters.
bool matches(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (matches(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

class WebView;
// The live webviews by number (0 for the first made in the process).
std::map<int, WebView*>& webviews() {
  static std::map<int, WebView*> all;
  return all;
}

// The engine's context menu: its items as the runtime would offer them,
// which the host may take out before the menu shows.
class MenuItem final : public Object<ICoreWebView2ContextMenuItem> {
 public:
  MenuItem(std::wstring name, ContextMenuItemKind kind) : name_(std::move(name)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return co_string(name_, name); }
  HRESULT STDMETHODCALLTYPE get_Kind(ContextMenuItemKind* kind) override {
    if (!kind) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  FAKE_UNUSED_1_TO_9
  FAKE_UNUSED(10)
  FAKE_UNUSED(11)
  const std::wstring& name() const { return name_; }

 private:
  std::wstring name_;
  ContextMenuItemKind kind_;
};

class MenuItems final : public Object<ICoreWebView2ContextMenuItemCollection> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    if (refused("get_Count")) return RPC_E_WRONG_THREAD;
    if (!count) return E_POINTER;
    *count = static_cast<UINT32>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) override {
    if (refused("GetValueAtIndex")) return RPC_E_WRONG_THREAD;
    if (!item) return E_POINTER;
    if (index >= items.size()) return E_INVALIDARG;
    items[index]->AddRef();
    *item = items[index].get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (refused("RemoveValueAtIndex")) return RPC_E_WRONG_THREAD;
    if (index >= items.size()) return E_INVALIDARG;
    items.erase(items.begin() + index);
    return S_OK;
  }
  FAKE_UNUSED(1)
  std::vector<Hold<MenuItem>> items;
};

class ContextMenuArgs final : public Object<ICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  explicit ContextMenuArgs(Hold<MenuItems> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) override {
    if (!items) return E_POINTER;
    items_->AddRef();
    *items = items_.get();
    return S_OK;
  }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(4)
  FAKE_UNUSED(5)
  FAKE_UNUSED(6)
  FAKE_UNUSED(7)

 private:
  Hold<MenuItems> items_;
};

class WebView final : public Object<ICoreWebView2_11> {
 public:
  explicit WebView(int id) : id_(id) { webviews()[id_] = this; }
  ~WebView() override { webviews().erase(id_); }
  int id() const { return id_; }

  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(4)
  FAKE_UNUSED(5)
  FAKE_UNUSED(6)
  FAKE_UNUSED(7)
  FAKE_UNUSED(8)
  FAKE_UNUSED(9)
  FAKE_UNUSED(10)
  FAKE_UNUSED(11)
  FAKE_UNUSED(12)
  FAKE_UNUSED(13)
  FAKE_UNUSED(14)
  FAKE_UNUSED(15)
  FAKE_UNUSED(16)
  FAKE_UNUSED(17)
  FAKE_UNUSED(18)
  FAKE_UNUSED(20)
  FAKE_UNUSED(21)
  FAKE_UNUSED(23)
  FAKE_UNUSED(24)
  FAKE_UNUSED(25)
  FAKE_UNUSED(26)
  FAKE_UNUSED(27)
  FAKE_UNUSED(28)
  FAKE_UNUSED(29)
  FAKE_UNUSED(30)
  FAKE_UNUSED(31)
  FAKE_UNUSED(32)
  FAKE_UNUSED(34)
  FAKE_UNUSED(35)
  FAKE_UNUSED(36)
  FAKE_UNUSED(37)
  FAKE_UNUSED(38)
  FAKE_UNUSED(39)
  FAKE_UNUSED(40)
  FAKE_UNUSED(41)
  FAKE_UNUSED(42)
  FAKE_UNUSED(43)
  FAKE_UNUSED(44)
  FAKE_UNUSED(45)
  FAKE_UNUSED(46)
  FAKE_UNUSED(47)
  FAKE_UNUSED(101)
  FAKE_UNUSED(102)
  FAKE_UNUSED(103)
  FAKE_UNUSED(104)
  FAKE_UNUSED(105)
  FAKE_UNUSED(106)
  FAKE_UNUSED(107)
  FAKE_UNUSED(201)
  FAKE_UNUSED(202)
  FAKE_UNUSED(203)
  FAKE_UNUSED(204)
  FAKE_UNUSED(205)
  FAKE_UNUSED(301)
  FAKE_UNUSED(302)
  FAKE_UNUSED(303)
  FAKE_UNUSED(304)
  FAKE_UNUSED(401)
  FAKE_UNUSED(402)
  FAKE_UNUSED(501)
  FAKE_UNUSED(601)
  FAKE_UNUSED(602)
  FAKE_UNUSED(603)
  FAKE_UNUSED(604)
  FAKE_UNUSED(605)
  FAKE_UNUSED(606)
  FAKE_UNUSED(607)
  FAKE_UNUSED(701)
  FAKE_UNUSED(702)
  FAKE_UNUSED(703)
  FAKE_UNUSED(704)
  FAKE_UNUSED(705)
  FAKE_UNUSED(706)
  FAKE_UNUSED(707)
  FAKE_UNUSED(708)
  FAKE_UNUSED(709)
  FAKE_UNUSED(801)
  FAKE_UNUSED(802)
  FAKE_UNUSED(901)
  FAKE_UNUSED(902)

  HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return add("ContextMenuRequested", context_menus_, handler, token);
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (refused("get_Settings")) return RPC_E_WRONG_THREAD;
    if (!settings) return E_POINTER;
    *settings = new Settings(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    if (refused("get_Source")) return RPC_E_WRONG_THREAD;
    return co_string(source_, uri);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (refused("Navigate")) return RPC_E_WRONG_THREAD;
    if (closed_) return E_ABORT;
    if (!uri) return E_INVALIDARG;
    const std::wstring target = uri;
    event("navigate", {{"uri", utf8(uri)}});
    Hold<WebView> self(this);
    Loop::here().post([self, target] { self->navigation(target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (refused("Reload")) return RPC_E_WRONG_THREAD;
    if (closed_) return E_ABORT;
    event("reload", {{"uri", utf8(source_.c_str())}, {"hung", hung_}});
    if (hung_) return S_OK;
    Hold<WebView> self(this);
    const std::wstring target = source_;
    Loop::here().post([self, target] { self->navigation(target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return add("ProcessFailed", failed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return add("NewWindowRequested", popups_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return add("NavigationStarting", starting_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return add("NavigationCompleted", completed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return add("WebMessageReceived", messages_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return add("WebResourceRequested", resources_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) override {
    if (refused("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
    if (!uri) return E_INVALIDARG;
    filters_.push_back(uri);
    event("filter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (refused("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
    if (!script) return E_INVALIDARG;
    const std::wstring id = std::to_wstring(++scripts_);
    event("document_script", {{"script", utf8(script)}});
    check_iid(handler, "AddScriptToExecuteOnDocumentCreatedCompletedHandler");
    Hold<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    Loop::here().post([done, id] {
      if (done) done->Invoke(S_OK, id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (refused("ExecuteScript")) return RPC_E_WRONG_THREAD;
    if (closed_) return E_ABORT;
    if (!script) return E_INVALIDARG;
    // Before the first navigation has completed, the script runs in the
    // blank document, which that navigation then replaces.
    event("execute_script", {{"script", utf8(script)}, {"lost", !navigated_}, {"held", hung_}});
    check_iid(handler, "ExecuteScriptCompletedHandler");
    Hold<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    // A hung renderer runs nothing: the completion waits for its answer.
    if (hung_) {
      held_scripts_.push_back(done);
      return S_OK;
    }
    Loop::here().post([done] {
      if (done) done->Invoke(S_OK, L"null");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(CapturePreviewImageFormat format, IStream* stream,
                                           ICoreWebView2CapturePreviewCompletedHandler* handler) override {
    if (refused("CapturePreview")) return RPC_E_WRONG_THREAD;
    if (format != kCapturePreviewPng || !stream) return E_INVALIDARG;
    check_iid(handler, "CapturePreviewCompletedHandler");
    Hold<IStream> out(stream);
    Hold<ICoreWebView2CapturePreviewCompletedHandler> done(handler);
    const int id = id_;
    Loop::here().post([out, done, id] {
      const json size = Control::get().config().value("capture", json::array({800, 600}));
      const UINT width = size.size() == 2 ? size[0].get<UINT>() : 800;
      const UINT height = size.size() == 2 ? size[1].get<UINT>() : 600;
      const HRESULT hr = write_png(out.get(), width, height);
      log({{"event", "capture"}, {"webview", id}, {"width", width}, {"height", height}, {"hr", static_cast<long>(hr)}});
      if (done) done->Invoke(hr);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
    if (refused("PostWebMessageAsString")) return RPC_E_WRONG_THREAD;
    if (closed_) return E_ABORT;
    if (!message) return E_INVALIDARG;
    event("posted", {{"message", utf8(message)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                                       ICoreWebView2PrintToPdfCompletedHandler* handler) override {
    if (refused("PrintToPdf")) return RPC_E_WRONG_THREAD;
    if (!path) return E_INVALIDARG;
    json values = nullptr;
    if (settings) {
      PrintSettings* ours = nullptr;
      if (SUCCEEDED(settings->QueryInterface(kIID_FakeObject, reinterpret_cast<void**>(&ours))) && ours) {
        values = ours->values;
        ours->Release();
      }
    }
    const std::wstring target = path;
    event("print_to_pdf", {{"path", utf8(path)}, {"settings", values}});
    check_iid(handler, "PrintToPdfCompletedHandler");
    Hold<ICoreWebView2PrintToPdfCompletedHandler> done(handler);
    Loop::here().post([done, target] {
      std::ofstream out(fs::path(target), std::ios::binary);
      out.write(kSmallPdf, sizeof kSmallPdf - 1);
      out.close();
      const bool ok = out.good();
      if (done) done->Invoke(ok ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), ok);
    });
    return S_OK;
  }

  // The controller closed, or the browser ended: the page and its handlers
  // go. A handler whose Invoke is running and that this frees had nothing
  // of its own keeping it alive ("handler_freed_in_dispatch").
  void close() {
    if (hung_) answer(HangEnd::closed);
    closed_ = true;
    drop(starting_);
    drop(completed_);
    drop(messages_);
    drop(resources_);
    drop(context_menus_);
    drop(failed_);
    drop(popups_);
  }
  bool is_closed() const { return closed_; }
  // Close called from inside one of this webview's handlers.
  bool in_dispatch() const { return dispatching_ != nullptr; }

  // The user's right click: the engine's items go to the host's handlers,
  // and what is left is what the menu would show.
  void context_menu(const json& offered) {
    Hold<MenuItems> items(new MenuItems(), false);
    json names = json::array();
    for (const auto& item : offered) {
      if (!item.is_object()) continue;
      const std::string name = item.value("name", "");
      names.push_back(name);
      items->items.emplace_back(new MenuItem(wide(name), static_cast<ContextMenuItemKind>(item.value("kind", 0))),
                                false);
    }
    for (auto handlers = context_menus_; auto& h : handlers) {
      Hold<ContextMenuArgs> args(new ContextMenuArgs(items), false);
      h->Invoke(this, args.get());
    }
    json shown = json::array();
    for (const auto& item : items->items) shown.push_back(utf8(item->name().c_str()));
    event("context_menu", {{"offered", names}, {"shown", shown}});
  }

  // What the test asks for, as the page would do it.
  void message_from_page(const std::string& source, const std::string& text) {
    event("message_sent", {{"source", source}, {"message", text}});
    for (auto handlers = messages_; auto& h : handlers) {
      Hold<WebMessageArgs> args(new WebMessageArgs(wide(source), wide(text)), false);
      h->Invoke(this, args.get());
    }
  }
  // One of the runtime's processes for this webview failed. The browser's
  // end closes the webview before its handlers hear of it: every call then
  // fails as on a closed one. With config "drop_handlers_in_dispatch" the
  // runtime holds no reference of its own to a handler while calling it.
  void process_failed(ProcessFailedKind kind) {
    event("process_failed", {{"kind", static_cast<int>(kind)}});
    if (closed_) return;
    const bool exited = kind == kBrowserProcessExited;
    if (exited) {
      closed_ = true;
      event("browser_exited", {});
    }
    if (Control::get().config().value("drop_handlers_in_dispatch", false)) {
      std::vector<ICoreWebView2ProcessFailedEventHandler*> handlers;
      for (auto& h : failed_) handlers.push_back(h.get());
      for (auto* h : handlers) {
        // Only while the runtime still holds it.
        if (std::none_of(failed_.begin(), failed_.end(), [h](const auto& held) { return held.get() == h; })) continue;
        Hold<ProcessFailedArgs> args(new ProcessFailedArgs(kind), false);
        dispatching_ = h;
        h->Invoke(this, args.get());
        dispatching_ = nullptr;
      }
    } else {
      for (auto handlers = failed_; auto& h : handlers) {
        Hold<ProcessFailedArgs> args(new ProcessFailedArgs(kind), false);
        h->Invoke(this, args.get());
      }
    }
    if (exited) close();
  }
  // The renderer stops answering: the runtime says so again and again,
  // every `every_ms`, until the page answers (answer()). A reload does not
  // take meanwhile.
  void hang(UINT every_ms) {
    if (closed_ || hung_) return;
    hung_ = true;
    event("hang", {{"every_ms", every_ms}});
    Hold<WebView> self(this);
    const auto raise = [self] { self->process_failed(kRenderProcessUnresponsive); };
    Loop::here().every(kHangTimer + static_cast<UINT_PTR>(id_), every_ms, raise);
    raise();
  }
  // How a hang ends: the page answers, a reload takes (a new document, in
  // which what was asked of the old one fails), or the webview closes.
  enum class HangEnd { answered, reloaded, closed };
  void answer(HangEnd how = HangEnd::answered) {
    if (!hung_) return;
    hung_ = false;
    Loop::here().stop(kHangTimer + static_cast<UINT_PTR>(id_));
    if (how != HangEnd::closed) event("answered", {{"reloaded", how == HangEnd::reloaded}});
    // The scripts that waited run now; with their document gone they fail.
    const HRESULT result = how == HangEnd::answered ? S_OK : E_ABORT;
    for (auto waited = std::move(held_scripts_); auto& done : waited)
      Loop::here().post([done, result] { done->Invoke(result, result == S_OK ? L"0" : nullptr); });
    if (how == HangEnd::reloaded) {
      Hold<WebView> self(this);
      const std::wstring target = source_;
      Loop::here().post([self, target] { self->navigation(target); });
    }
  }
  bool hung() const { return hung_; }
  // The page asked for a new window (window.open, a link with a target).
  void new_window(const std::wstring& uri) {
    Hold<NewWindowArgs> args(new NewWindowArgs(uri), false);
    for (auto handlers = popups_; auto& h : handlers) h->Invoke(this, args.get());
    // Unhandled, the runtime opens a bare popup of its own; handled without a
    // window, window.open returns null to the opener.
    const char* opener = args->has_new_window() ? "the host's webview" : args->handled() ? "null" : "a bare popup";
    event("new_window", {{"uri", utf8(uri.c_str())},
                         {"handled", args->handled()},
                         {"new_window", args->has_new_window()},
                         {"opener_receives", opener}});
  }
  // The top frame goes elsewhere by the page's or the user's doing.
  void navigate_top(const std::wstring& uri) {
    event("page_navigates", {{"uri", utf8(uri.c_str())}});
    navigation(uri);
  }
  // A navigation the test holds back (config "hold_navigations") goes on.
  bool finish_held_navigation() {
    if (!held_) return false;
    const std::wstring target = *held_;
    held_.reset();
    navigation(target, true);
    return true;
  }
  void request(const std::wstring& uri) {
    const bool intercepted =
        std::any_of(filters_.begin(), filters_.end(), [&](const std::wstring& f) { return matches(f, uri); });
    if (!intercepted || resources_.empty()) {
      event("resource", {{"uri", utf8(uri.c_str())}, {"intercepted", false}});
      return;
    }
    Hold<ResourceRequestedArgs> args(new ResourceRequestedArgs(uri), false);
    for (auto handlers = resources_; auto& h : handlers) h->Invoke(this, args.get());
    json record = {{"uri", utf8(uri.c_str())}, {"intercepted", true}};
    Response* response = nullptr;
    if (args->response() &&
        SUCCEEDED(args->response()->QueryInterface(kIID_FakeObject, reinterpret_cast<void**>(&response))) && response) {
      // Read after the handler has returned, as the runtime does.
      const std::string body = read_all(response->content.get());
      record["status"] = response->status;
      record["reason"] = response->reason;
      record["headers"] = response->headers;
      record["size"] = body.size();
      record["body"] = Control::get().keep_body(body);
      response->Release();
    } else {
      record["response"] = nullptr;  // the request would go to the network
    }
    event("resource", std::move(record));
  }

 private:
  template <class H>
  HRESULT add(const char* name, std::vector<Hold<H>>& list, H* handler, EventRegistrationToken* token) {
    if (refused(name)) return RPC_E_WRONG_THREAD;
    if (!handler || !token) return E_INVALIDARG;
    check_iid(handler, name);
    list.emplace_back(handler);
    token->value = ++tokens_;
    event("handler", {{"event_name", name}});
    return S_OK;
  }
  void event(const char* name, json fields) {
    fields["event"] = name;
    fields["webview"] = id_;
    log(std::move(fields));
  }
  template <class H>
  void drop(std::vector<Hold<H>>& list) {
    for (auto taken = std::move(list); auto& h : taken) {
      H* raw = h.get();
      if (h.release() == 0 && static_cast<IUnknown*>(raw) == dispatching_) event("handler_freed_in_dispatch", {});
    }
  }
  void navigation(const std::wstring& uri, bool released = false) {
    if (closed_) return;
    if (!released && Control::get().config().value("hold_navigations", false)) {
      held_ = uri;
      event("navigation_held", {{"uri", utf8(uri.c_str())}});
      return;
    }
    bool cancelled = false;
    for (auto handlers = starting_; auto& h : handlers) {
      Hold<NavigationStartingArgs> args(new NavigationStartingArgs(uri), false);
      h->Invoke(this, args.get());
      cancelled = cancelled || args->cancelled();
    }
    // Cancelled: the page stays as it was, and the navigation completes (as
    // one that did not succeed, which the fake's arguments do not say).
    if (cancelled) {
      event("navigation_cancelled", {{"uri", utf8(uri.c_str())}, {"source", utf8(source_.c_str())}});
      for (auto handlers = completed_; auto& h : handlers) {
        Hold<NavigationCompletedArgs> args(new NavigationCompletedArgs(), false);
        h->Invoke(this, args.get());
      }
      return;
    }
    // The scripts added so far run in the new document before its own.
    event("document_created", {{"uri", utf8(uri.c_str())}, {"scripts", scripts_}});
    request(uri);
    const json assets = Control::get().config().value("assets", json::array());
    for (const auto& asset : assets)
      if (asset.is_string()) request(wide(asset.get<std::string>()));
    source_ = uri;
    navigated_ = true;
    event("navigation_completed", {{"uri", utf8(uri.c_str())}});
    for (auto handlers = completed_; auto& h : handlers) {
      Hold<NavigationCompletedArgs> args(new NavigationCompletedArgs(), false);
      h->Invoke(this, args.get());
    }
  }

 protected:
  void* find(REFIID riid) override {
    if (IsEqualIID(riid, kIID_ICoreWebView2_7)) return static_cast<ICoreWebView2_7*>(this);
    if (IsEqualIID(riid, kIID_ICoreWebView2_11)) return static_cast<ICoreWebView2_11*>(this);
    return nullptr;
  }

 private:
  // Timers of the hangs, one a webview.
  static constexpr UINT_PTR kHangTimer = 0x1000;
  int id_;
  bool closed_ = false;
  bool hung_ = false;
  // The handler whose Invoke runs, when the runtime holds no reference to it.
  IUnknown* dispatching_ = nullptr;
  std::wstring source_ = L"about:blank";
  // A navigation has completed: scripts reach the page.
  bool navigated_ = false;
  std::optional<std::wstring> held_;
  std::vector<Hold<ICoreWebView2ExecuteScriptCompletedHandler>> held_scripts_;
  std::vector<std::wstring> filters_;
  int scripts_ = 0;
  __int64 tokens_ = 0;
  std::vector<Hold<ICoreWebView2NavigationStartingEventHandler>> starting_;
  std::vector<Hold<ICoreWebView2NavigationCompletedEventHandler>> completed_;
  std::vector<Hold<ICoreWebView2WebMessageReceivedEventHandler>> messages_;
  std::vector<Hold<ICoreWebView2WebResourceRequestedEventHandler>> resources_;
  std::vector<Hold<ICoreWebView2ContextMenuRequestedEventHandler>> context_menus_;
  std::vector<Hold<ICoreWebView2ProcessFailedEventHandler>> failed_;
  std::vector<Hold<ICoreWebView2NewWindowRequestedEventHandler>> popups_;
};

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  explicit Controller(int id) : webview_(new WebView(id), false) {}
  ~Controller() override { log({{"event", "controller_released"}, {"webview", webview_->id()}}); }
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(4)
  FAKE_UNUSED(5)
  FAKE_UNUSED(6)
  FAKE_UNUSED(7)
  FAKE_UNUSED(9)
  FAKE_UNUSED(10)
  FAKE_UNUSED(11)
  FAKE_UNUSED(12)
  FAKE_UNUSED(13)
  FAKE_UNUSED(14)
  FAKE_UNUSED(15)
  FAKE_UNUSED(16)
  FAKE_UNUSED(17)
  FAKE_UNUSED(18)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (refused("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
    log({{"event", "position_changed"}, {"webview", webview_->id()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (refused("put_IsVisible")) return RPC_E_WRONG_THREAD;
    log({{"event", "visible"}, {"webview", webview_->id()}, {"visible", visible != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (refused("put_Bounds")) return RPC_E_WRONG_THREAD;
    log({{"event", "bounds"}, {"webview", webview_->id()}, {"bounds", {r.left, r.top, r.right, r.bottom}}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) override {
    if (refused("MoveFocus")) return RPC_E_WRONG_THREAD;
    if (closed_ || webview_->is_closed()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    log({{"event", "move_focus"}, {"webview", webview_->id()}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (refused("Close")) return RPC_E_WRONG_THREAD;
    if (!closed_)
      log({{"event", "closed"},
           {"webview", webview_->id()},
           {"in_dispatch", webview_->in_dispatch()},
           {"after_browser_exit", webview_->is_closed()}});
    closed_ = true;
    webview_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    if (refused("get_CoreWebView2")) return RPC_E_WRONG_THREAD;
    if (!webview) return E_POINTER;
    *webview = nullptr;
    if (closed_ || webview_->is_closed()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    webview_->AddRef();
    *webview = webview_.get();
    return S_OK;
  }

 private:
  Hold<WebView> webview_;
  bool closed_ = false;
};

std::atomic<int> next_webview{0};

class Environment final : public Object<ICoreWebView2Environment6> {
 public:
  FAKE_UNUSED(1)
  FAKE_UNUSED(2)
  FAKE_UNUSED(3)
  FAKE_UNUSED(101)
  FAKE_UNUSED(201)
  FAKE_UNUSED(202)
  FAKE_UNUSED(301)
  FAKE_UNUSED(401)
  FAKE_UNUSED(402)
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (refused("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
    if (!IsWindow(parent) || !handler) return E_INVALIDARG;
    const int id = next_webview++;
    static std::atomic<int> controllers{0};
    const int made = ++controllers;
    wchar_t title[256] = {};
    GetWindowTextW(parent, title, 256);
    log({{"event", "controller"}, {"webview", id}, {"parent_title", utf8(title)}});
    check_iid(handler, "CreateCoreWebView2ControllerCompletedHandler");
    Hold<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    auto failure = chosen_failure("fail_controller");
    if (!failure) failure = chosen_creation_failure("controller", made);
    Loop::here().post([done, id, failure] {
      if (failure) {
        log({{"event", "controller_failed"}, {"webview", id}, {"hr", static_cast<long>(*failure)}});
        done->Invoke(*failure, nullptr);
        return;
      }
      Hold<Controller> controller(new Controller(id), false);
      done->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (refused("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
    if (!response) return E_POINTER;
    *response = new Response(content, status, utf8(reason), utf8(headers));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) override {
    if (refused("CreatePrintSettings")) return RPC_E_WRONG_THREAD;
    if (!settings) return E_POINTER;
    *settings = new PrintSettings();
    return S_OK;
  }

 protected:
  void* find(REFIID riid) override {
    return IsEqualIID(riid, kIID_ICoreWebView2Environment6) ? static_cast<ICoreWebView2Environment6*>(this) : nullptr;
  }
};

// One ask carried out; what went wrong with it, if anything.
std::optional<std::string> carry_out(const json& ask) {
  const std::string op = ask.is_object() ? ask.value("op", "") : "";
  if (op == "unreadable") return "the ask could not be read";
  // Several asks in one go, with no turn of the loop between them.
  if (op == "batch") {
    for (const auto& each : ask.value("asks", json::array()))
      if (auto error = carry_out(each)) return error;
    return std::nullopt;
  }
  const int id = ask.is_object() ? ask.value("webview", 0) : -1;
  const auto found = webviews().find(id);
  if (found == webviews().end()) return "no such webview";
  WebView& webview = *found->second;
  if (op == "message") {
    webview.message_from_page(ask.value("source", ""), ask.value("message", ""));
  } else if (op == "context_menu") {
    webview.context_menu(ask.value("items", json::array()));
  } else if (op == "request") {
    for (const auto& uri : ask.value("uris", json::array()))
      if (uri.is_string()) webview.request(wide(uri.get<std::string>()));
  } else if (op == "process_failed") {
    webview.process_failed(static_cast<ProcessFailedKind>(ask.value("kind", 0)));
  } else if (op == "new_window") {
    webview.new_window(wide(ask.value("uri", "")));
  } else if (op == "hang") {
    webview.hang(static_cast<UINT>(ask.value("every_ms", 15000)));
  } else if (op == "navigate_top") {
    webview.navigate_top(wide(ask.value("uri", "")));
  } else if (op == "answer") {
    if (!webview.hung()) return "the page does not hang";
    webview.answer(ask.value("reloaded", false) ? WebView::HangEnd::reloaded : WebView::HangEnd::answered);
  } else if (op == "finish_navigation") {
    if (!webview.finish_held_navigation()) return "no navigation is held";
  } else {
    return "unknown op";
  }
  return std::nullopt;
}

void take_test_requests() {
  for (auto& [name, ask] : Control::get().take_requests()) {
    json done = {{"event", "done"}, {"request", name}};
    if (const auto error = carry_out(ask)) done["error"] = *error;
    log(std::move(done));
  }
}

// An option of the host's options object, or null when it has none.
json option(ICoreWebView2EnvironmentOptions* options,
            HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  LPWSTR value = nullptr;
  if (!options) return nullptr;
  if (FAILED((options->*get)(&value))) return "<failed>";
  if (!value) return nullptr;
  std::string text = utf8(value);
  CoTaskMemFree(value);
  return text;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
                                                IUnknown* environment_options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  check_iid(handler, "CreateCoreWebView2EnvironmentCompletedHandler");
  Hold<ICoreWebView2EnvironmentOptions> options;
  if (environment_options) {
    ICoreWebView2EnvironmentOptions* found = nullptr;
    if (SUCCEEDED(environment_options->QueryInterface(kIID_ICoreWebView2EnvironmentOptions,
                                                      reinterpret_cast<void**>(&found))))
      options = Hold<ICoreWebView2EnvironmentOptions>(found, false);
  }
  // Which copy of the runtime the program loaded.
  HMODULE self = nullptr;
  wchar_t library[MAX_PATH * 2] = {};
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);
  if (self) GetModuleFileNameW(self, library, MAX_PATH * 2);
  log({{"event", "environment"},
       {"library", utf8(library)},
       {"check_running_instance", check_running_instance},
       {"runtime_type", runtime_type},
       {"user_data_folder", user_data_folder ? json(utf8(user_data_folder)) : json(nullptr)},
       {"options", environment_options != nullptr},
       {"additional_browser_arguments",
        option(options.get(), &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments)},
       {"language", option(options.get(), &ICoreWebView2EnvironmentOptions::get_Language)},
       {"target_compatible_browser_version",
        option(options.get(), &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion)}});
  // Refused at once, as a runtime refuses options or a folder it cannot use.
  if (const auto refused = chosen_failure("refuse_environment")) return *refused;
  Hold<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  static std::atomic<int> environments{0};
  auto failure = chosen_failure("fail_environment");
  if (!failure) failure = chosen_creation_failure("environment", ++environments);
  Loop::here().post([done, failure] {
    if (failure) {
      log({{"event", "environment_failed"}, {"hr", static_cast<long>(*failure)}});
      done->Invoke(*failure, nullptr);
      return;
    }
    Hold<Environment> environment(new Environment(), false);
    done->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

// The program calls the export through its own declaration of it.
static_assert(std::is_same_v<decltype(&CreateWebViewEnvironmentWithOptionsInternal),
                             vdesk::shell::win32::wv2::CreateWebViewEnvironmentWithOptionsInternalFn>);
