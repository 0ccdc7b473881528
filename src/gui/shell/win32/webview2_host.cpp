// The page engine on Windows: Edge WebView2 through our own declarations
// (webview2.h), started through the SDK's loader when one sits beside the
// program, else through the installed runtime's own library.
// The program's own pages are served from the asset table for requests to
// its origin; the bridge crosses as web messages whose sender address
// WebView2 reports (the page cannot claim another).
#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "gui/shell/bridge_script.h"
#include "gui/shell/shell.h"
#include "gui/shell/webview2_runtime.h"
#include "gui/shell/win32/com_ref.h"
#include "gui/shell/win32/page_host.h"
#include "gui/shell/win32/webview2.h"
#include "gui/shell/win32/win32_shell.h"
#include "platform/system.h"
#include "platform/win32/wide.h"
#include "varnimoth/app_context/asset_serving.h"

namespace vdesk::shell::win32 {
namespace {

using namespace wv2;

// A text that fails to convert becomes an empty string with no error, so a bad URL or script turns
// into an empty one. A null pointer also narrows to "".
std::wstring wide(std::string_view text) { return platform::to_wide(text).value_or(std::wstring()); }
std::string narrow(const wchar_t* text) { return text ? platform::from_wide(text).value_or(std::string()) : std::string(); }

// A WebView2 (or system) outcome as text: its message and its code.
std::string hresult_text(HRESULT hr) {
  // "0x", eight hex digits and the terminator take 11 of the 16 chars. For example, E_INVALIDARG
  // prints as 0x80070057.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string message = platform::win32_message(static_cast<unsigned long>(hr));
  // When the system has no message for the code, the text reads "HRESULT (0x...)".
  return (message.empty() ? std::string("HRESULT") : message) + " (" + code + ")";
}

// Takes a string WebView2 allocated with CoTaskMemAlloc.
std::string take(LPWSTR text) {
  // The text is converted before it is freed, since narrow reads the buffer. A null text passes
  // through as "" and nothing is freed.
  std::string out = narrow(text);
  if (text) CoTaskMemFree(text);
  return out;
}

// A COM completion or event handler around a function.
template <class I, class... A>
class Handler final : public I {
 public:
  // A handler starts with one reference, which the Ref made by handler() adopts. The runtime adds
  // its own references for as long as it may call Invoke, so the function, and whatever it
  // captured, lives that long.
  explicit Handler(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IidOf<I>::value)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The object deletes itself when its last reference goes, so it must come from new, as
    // handler() makes it.
    if (!left) delete this;
    return left;
  }
  // An empty function answers S_OK without doing anything.
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_ ? f_(a...) : S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> f_;
};

// A... must be given explicitly because it can't be deduced from a lambda. The lambda is wrapped
// in a std::function with exactly the Invoke signature.
template <class I, class... A, class F>
Ref<I> handler(F&& f) {
  return Ref<I>(new Handler<I, A...>(std::function<HRESULT(A...)>(std::forward<F>(f))));
}

// The options the environment starts with: the browser arguments when given,
// and the oldest runtime that has every interface this program calls.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  // Language starts unset, and the target version starts from kWebView2TargetVersion.
  explicit EnvironmentOptions(std::optional<std::wstring> args) : args_(std::move(args)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }
  // Each getter hands the runtime a CoTaskMemAlloc copy, which the caller frees.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(args_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(value, args_); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(value, language_); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy(target_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return keep(value, target_);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  // Single sign-on always reads FALSE, and a request to change it is accepted and ignored.
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // An unset option reads as null, as the runtime expects.
  static HRESULT copy(const std::optional<std::wstring>& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text) return S_OK;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::copy(text->c_str(), text->c_str() + text->size() + 1, *out);
    return S_OK;
  }
  static HRESULT keep(LPCWSTR value, std::optional<std::wstring>& into) {
    // A null value sets the option back to unset, so the option reads null again.
    into = value ? std::optional<std::wstring>(value) : std::nullopt;
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  std::optional<std::wstring> args_;
  std::optional<std::wstring> language_;
  std::optional<std::wstring> target_ = wide(kWebView2TargetVersion);
};

// The page side's relay: page calls become web messages, replies and events
// come back as web messages and are handed to the page shim.
constexpr std::string_view kWebviewRelayScript = R"JS((function () {
  'use strict';
  var TAG = '__varnimothBridge';
  var wv = window.chrome && window.chrome.webview;
  if (!wv || window.top !== window) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window) return;
    var m = e.data;
    if (!m || typeof m !== 'object' || m[TAG] !== 'call') return;
    var call = { id: m.id, cmd: String(m.cmd) };
    if (typeof m.raw === 'string') call.raw = m.raw; else call.args = String(m.args);
    wv.postMessage(JSON.stringify(call));
  });
  wv.addEventListener('message', function (e) {
    var m;
    try { m = JSON.parse(e.data); } catch (err) { return; }
    if (m && m[TAG] === 'reply') window.postMessage(m, '*');
  });
})();)JS";

// The asset path of an address of our origin ("/index.html"), or nullopt.
std::optional<std::string> own_path(std::string_view url) {
  // The prefix includes the slash, so an address that merely starts with the origin's text, such
  // as the origin followed by ".other", is not ours.
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  // size()-1 keeps the slash. For example, origin + "/index.html?x=1#top" gives
  // "/index.html?x=1#top", and then the cut at '?' leaves "/index.html".
  std::string_view path = url.substr(prefix.size() - 1);
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  return std::string(path);
}

// One of two ways into WebView2: the SDK's loader, or the runtime itself.
struct Loader {
  // The module is loaded once by find_loader and never freed, so the function pointers below stay
  // valid.
  HMODULE module = nullptr;
  CreateEnvironmentWithOptionsFn sdk = nullptr;
  CreateWebViewEnvironmentWithOptionsInternalFn runtime = nullptr;
  WebView2RuntimeType runtime_type = WebView2RuntimeType::installed;
  // The SDK's loader is used when find_loader found one; otherwise the runtime's own entry point
  // is called with the runtime's type passed as an int.
  HRESULT create(LPCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    // The runtime found, joining a browser already running on the folder.
    if (!sdk) return runtime(true, static_cast<int>(runtime_type), data_folder, options, handler);
    return sdk(nullptr, data_folder, options, handler);
  }
};

class WebView2Page;

class WebView2Engine final : public Engine {
 public:
  // context_ is held by reference, so the AppContext must outlive the engine and every page it
  // attaches.
  WebView2Engine(Loader loader, const varnimoth::app_context::AppContext& context, std::filesystem::path data_folder)
      : loader_(loader), context_(context), data_folder_(std::move(data_folder)) {}
  std::expected<std::unique_ptr<PageHost>, std::string> attach(HWND parent, const std::string& url, bool bridge,
                                                              const WindowOptions& options, PageEvents events) override;
  const varnimoth::app_context::AppContext& context() const { return context_; }

 private:
  Loader loader_;
  const varnimoth::app_context::AppContext& context_;
  std::filesystem::path data_folder_;
};

// Each page must be owned by a shared_ptr before start, because creating the browser calls
// shared_from_this. Its handlers capture that pointer, so a page can outlive its PageHandle.
class WebView2Page final : public PageHost, public std::enable_shared_from_this<WebView2Page> {
 public:
  WebView2Page(const WebView2Engine& engine, std::string url, bool bridge, std::string label, PageEvents events)
      : engine_(engine),
        url_(std::move(url)),
        bridge_(bridge),
        label_(std::move(label)),
        events_(std::move(events)) {}

  // The rectangle is also kept so that a controller made later, or made again after the browser
  // ends, takes it in set_up.
  void resize(RECT client) override {
    bounds_ = client;
    if (controller_) controller_->put_Bounds(client);
  }
  Result navigate(const std::string& url) override {
    return when_ready([url](WebView2Page& page) -> Result {
      if (const HRESULT hr = page.webview_->Navigate(wide(url).c_str()); FAILED(hr))
        return std::unexpected("Navigate failed: " + hresult_text(hr));
      return {};
    });
  }
  Result eval(const std::string& script) override {
    return when_ready([script](WebView2Page& page) -> Result {
      // The script's result is discarded; only a refusal of the call itself is reported.
      auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
          [](HRESULT, LPCWSTR) { return S_OK; });
      if (const HRESULT hr = page.webview_->ExecuteScript(wide(script).c_str(), done.p); FAILED(hr))
        return std::unexpected("ExecuteScript failed: " + hresult_text(hr));
      return {};
    });
  }
  // The raw controller pointer is valid only during work, and only while the page holds the
  // controller.
  Result with_native(std::function<void(NativeWebview)> work) override {
    return when_ready([work = std::move(work)](WebView2Page& page) -> Result {
      work(NativeWebview{page.controller_.p});
      return {};
    });
  }
  Result capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) override;
  Result print_to_pdf(const std::wstring& path, std::function<void(Result)> done) override;
  void moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  // The flag is stored so a controller created later starts with the same visibility.
  void set_visible(bool visible) override {
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus() override {
    if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
  }

  // Started by the engine; the page lives on in the callbacks it holds.
  Result start(HWND parent, const Loader& loader, const std::filesystem::path& data_folder,
               const std::optional<std::string>& browser_args);
  // The window is going: its browser goes with it.
  void closed() {
    // closed_ is set first so that callbacks arriving later return at once. Queued work is dropped
    // without running.
    closed_ = true;
    waiting_.clear();
    close_browser();
  }

 private:
  using Work = std::function<Result(WebView2Page&)>;
  // Work that needs the page waits until WebView2 has made the webview and
  // finished its first navigation: a script run before that runs in the
  // blank document and is lost. A failure of work that waited has no caller
  // left to tell but the log.
  Result when_ready(Work work) {
    // Closing wins over failure. Work that runs at once returns its own Result, while work that
    // waits returns success here, and any later failure only reaches log.
    if (closed_) return std::unexpected(std::string("the webview is closed"));
    if (failed_) return std::unexpected("the webview could not be created: " + *failed_);
    // Both are needed: webview_ exists before the first navigation ends, and loaded_ goes back to
    // false when the browser is made again.
    if (webview_ && loaded_) return work(*this);
    waiting_.push_back(std::move(work));
    return {};
  }
  void run_waiting() {
    // The queue is moved into a local first, so fail, which clears waiting_, or anything else that
    // touches the member, doesn't alter the deque being walked.
    for (auto waiting = std::move(waiting_); auto& work : waiting)
      if (auto done = work(*this); !done) log(done.error());
  }
  void log(const std::string& line) {
    if (events_.log)
      events_.log(line);
    else
      platform::write_stderr("Varnimoth desktop: " + line + "\n");
  }
  // failed_ is set before the rest, so every later when_ready fails at once with this reason.
  void fail(std::string why) {
    failed_ = std::move(why);
    waiting_.clear();
    close_browser();
    if (events_.on_failed)
      events_.on_failed(*failed_);
    else
      log(*failed_);
  }
  // Close breaks the runtime's references to our handlers (and so to this
  // page); ours to the runtime's objects go at once after it.
  void close_browser() {
    // Close comes before the references are dropped. Without it the runtime would keep holding the
    // handlers, and through them this page.
    if (controller_) controller_->Close();
    controller_ = {};
    webview_ = {};
    environment_ = {};
  }
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  Result set_up();
  Result trim_context_menu();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  // The environment and then the controller, asynchronously.
  Result create_browser();
  Result watch_processes_and_popups();
  void process_failed(ProcessFailedKind kind);

  // A reference: the engine must outlive every page it attached.
  const WebView2Engine& engine_;
  std::string url_;
  bool bridge_;
  std::string label_;  // the window's, told to the page by the bridge
  PageEvents events_;
  RECT bounds_{};
  bool visible_ = true;
  // parent_, loader_, data_folder_ and browser_args_ are kept so create_browser can run again
  // after the browser process ends.
  HWND parent_ = nullptr;
  Loader loader_;
  std::filesystem::path data_folder_;
  std::optional<std::wstring> browser_args_;
  // The first navigation of this browser has completed.
  bool loaded_ = false;
  // The address shown last, loaded again in a browser made anew.
  std::string current_url_;
  bool closed_ = false;
  std::optional<std::string> failed_;
  // All three are null until creation succeeds and again after close_browser, which is why the
  // methods above test controller_.
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> webview_;
  std::deque<Work> waiting_;
};

// The window owns a handle that closes the controller with it.
class PageHandle final : public PageHost {
 public:
  // Destroying the handle closes the page. The page object itself lives on while runtime handlers
  // still hold it, with closed_ turning them into no-ops.
  explicit PageHandle(std::shared_ptr<WebView2Page> page) : page_(std::move(page)) {}
  ~PageHandle() override { page_->closed(); }
  void resize(RECT client) override { page_->resize(client); }
  Result navigate(const std::string& url) override { return page_->navigate(url); }
  Result eval(const std::string& script) override { return page_->eval(script); }
  Result with_native(std::function<void(NativeWebview)> work) override { return page_->with_native(std::move(work)); }
  Result capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) override {
    return page_->capture_png(std::move(done));
  }
  Result print_to_pdf(const std::wstring& path, std::function<void(Result)> done) override {
    return page_->print_to_pdf(path, std::move(done));
  }
  void moved() override { page_->moved(); }
  void set_visible(bool visible) override { page_->set_visible(visible); }
  void focus() override { page_->focus(); }

 private:
  std::shared_ptr<WebView2Page> page_;
};

std::expected<std::unique_ptr<PageHost>, std::string> WebView2Engine::attach(HWND parent, const std::string& url,
                                                                            bool bridge, const WindowOptions& options,
                                                                            PageEvents events) {
  // An error from start is returned only when the loader refuses synchronously. Later failures
  // arrive through events.on_failed.
  auto page = std::make_shared<WebView2Page>(*this, url, bridge, options.label, std::move(events));
  if (auto started = page->start(parent, loader_, data_folder_, options.additional_browser_args); !started)
    return std::unexpected(started.error());
  return std::make_unique<PageHandle>(std::move(page));
}

Result WebView2Page::start(HWND parent, const Loader& loader, const std::filesystem::path& data_folder,
                           const std::optional<std::string>& browser_args) {
  parent_ = parent;
  loader_ = loader;
  data_folder_ = data_folder;
  // The arguments are converted once, since every browser made anew reuses them.
  if (browser_args) browser_args_ = wide(*browser_args);
  return create_browser();
}

// Creation runs in two asynchronous steps: the environment, then in its completion the controller,
// whose completion calls on_controller. self keeps the page alive until both handlers are
// released.
Result WebView2Page::create_browser() {
  const HWND parent = parent_;
  Ref<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions(browser_args_));
  auto self = shared_from_this();
  auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                         ICoreWebView2Environment*>([self, parent](HRESULT result, ICoreWebView2Environment* env) {
    // A window closed while the environment was being made just drops the result.
    if (self->closed_) return S_OK;
    if (FAILED(result) || !env) {
      self->fail("CreateCoreWebView2EnvironmentWithOptions failed: " + hresult_text(result));
      return S_OK;
    }
    // The environment passed to the callback is borrowed, so it gets its own reference before Ref
    // adopts it; the same holds for the controller below.
    env->AddRef();
    self->environment_ = Ref<ICoreWebView2Environment>(env);
    auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
        [self](HRESULT r, ICoreWebView2Controller* c) { return self->on_controller(r, c); });
    if (const HRESULT hr = env->CreateCoreWebView2Controller(parent, made.p); FAILED(hr))
      self->fail("CreateCoreWebView2Controller failed: " + hresult_text(hr));
    return S_OK;
  });
  const std::wstring folder = data_folder_.wstring();
  // A synchronous refusal is returned to the caller. Anything that fails later goes through fail
  // instead.
  const HRESULT hr = loader_.create(folder.c_str(), options.p, created.p);
  if (FAILED(hr)) return std::unexpected("CreateCoreWebView2EnvironmentWithOptions failed: " + hresult_text(hr));
  return {};
}

HRESULT WebView2Page::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  // A controller that arrives after close is closed at once and never kept, so its browser doesn't
  // linger.
  if (closed_) {
    if (controller) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || !controller) {
    fail("CreateCoreWebView2Controller failed: " + hresult_text(result));
    return S_OK;
  }
  controller->AddRef();
  controller_ = Ref<ICoreWebView2Controller>(controller);
  if (auto ready = set_up(); !ready) {
    fail(ready.error());
    return S_OK;
  }
  // The window may already be up: typing goes to the page from the start.
  if (IsWindowVisible(parent_)) focus();
  return S_OK;
}

// Every step is needed: a page without its assets or its bridge is no page.
Result WebView2Page::set_up() {
  const auto failed = [](std::string_view call, HRESULT hr) -> Result {
    return std::unexpected(std::string(call) + " failed: " + hresult_text(hr));
  };
  // A success that yields a null webview is reported as E_POINTER so the text carries a failing
  // code. The same holds for settings.
  if (const HRESULT hr = controller_->get_CoreWebView2(webview_.out()); FAILED(hr) || !webview_)
    return failed("get_CoreWebView2", FAILED(hr) ? hr : E_POINTER);
  // Before the first navigation, which reads the settings.
  Ref<ICoreWebView2Settings> settings;
  if (const HRESULT hr = webview_->get_Settings(settings.out()); FAILED(hr) || !settings)
    return failed("get_Settings", FAILED(hr) ? hr : E_POINTER);
  if (const HRESULT hr = settings->put_AreDevToolsEnabled(devtools_enabled() ? TRUE : FALSE); FAILED(hr))
    return failed("put_AreDevToolsEnabled", hr);
  // Watching starts before the first navigation, so a process that fails while loading is already
  // seen.
  if (auto watched = watch_processes_and_popups(); !watched) return watched;
  // The size and visibility recorded by resize and set_visible before the controller existed are
  // applied now.
  controller_->put_Bounds(bounds_);
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);
  auto self = shared_from_this();
  // One token is reused and never kept. No handler is removed on its own; they all go when the
  // controller is closed.
  EventRegistrationToken token{};

  // Our origin is answered from the asset table, whatever the page asks for.
  const std::wstring filter = wide(std::string(kAppOrigin) + "/*");
  // The filter covers every resource context, including scripts, images and fetches, not only
  // documents.
  if (const HRESULT hr = webview_->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll); FAILED(hr))
    return failed("AddWebResourceRequestedFilter", hr);
  auto requested = handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2WebResourceRequestedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        self->serve(args);
        return S_OK;
      });
  if (const HRESULT hr = webview_->add_WebResourceRequested(requested.p, &token); FAILED(hr))
    return failed("add_WebResourceRequested", hr);

  auto starting = handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                          ICoreWebView2NavigationStartingEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        // If the URI can't be read it stays null, and the event reports an empty address.
        args->get_Uri(&uri);
        if (self->events_.on_load) self->events_.on_load(PageLoad{PageLoad::Stage::started, take(uri)});
        return S_OK;
      });
  if (const HRESULT hr = webview_->add_NavigationStarting(starting.p, &token); FAILED(hr))
    return failed("add_NavigationStarting", hr);
  auto completed = handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                           ICoreWebView2NavigationCompletedEventArgs*>(
      [self](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) {
        LPWSTR uri = nullptr;
        sender->get_Source(&uri);
        // The address is recorded whether the navigation succeeded or not, since the event's
        // arguments aren't read.
        self->current_url_ = take(uri);
        if (self->events_.on_load) self->events_.on_load(PageLoad{PageLoad::Stage::finished, self->current_url_});
        // Only the first completion of each browser releases the queued work. After that,
        // when_ready runs work at once.
        if (!self->loaded_) {
          self->loaded_ = true;
          self->run_waiting();
        }
        return S_OK;
      });
  if (const HRESULT hr = webview_->add_NavigationCompleted(completed.p, &token); FAILED(hr))
    return failed("add_NavigationCompleted", hr);

  if (bridge_) {
    // The bridge script comes first and the relay after it, as one script. It is registered before
    // the Navigate below, so the very first document already has both.
    const std::wstring script = wide(page_bridge_script(label_) + "\n" + std::string(kWebviewRelayScript));
    auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
        [](HRESULT, LPCWSTR) { return S_OK; });
    if (const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.p); FAILED(hr))
      return failed("AddScriptToExecuteOnDocumentCreated", hr);
    auto received = handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                            ICoreWebView2WebMessageReceivedEventArgs*>(
        [self](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
          LPWSTR source = nullptr, text = nullptr;
          args->get_Source(&source);
          const std::string page = take(source);
          // Only string messages are handled, which is what the relay always posts. Anything else
          // is dropped.
          if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
          const std::string message = take(text);
          // The reply function holds its own reference to the webview that sent the message. A
          // reply sent later goes back to that webview, even if the page's browser has been made
          // again since.
          sender->AddRef();
          Ref<ICoreWebView2> target(sender);
          if (self->events_.on_message)
            self->events_.on_message(message, page, [target](std::string reply) {
              target->PostWebMessageAsString(wide(reply).c_str());
            });
          return S_OK;
        });
    if (const HRESULT hr = webview_->add_WebMessageReceived(received.p, &token); FAILED(hr))
      return failed("add_WebMessageReceived", hr);
  }
  if (auto trimmed = trim_context_menu(); !trimmed) return trimmed;
  // A browser made anew shows what its predecessor showed last.
  const std::string& address = current_url_.empty() ? url_ : current_url_;
  // Navigate comes last, after every handler and setting is in place.
  if (const HRESULT hr = webview_->Navigate(wide(address).c_str()); FAILED(hr)) return failed("Navigate", hr);
  return {};
}

// What a browser's menu offers to move through or reload a page: the
// program's own pages are an application, where a reload loses their state.
bool browser_only_item(const std::string& name) {
  return name == "back" || name == "forward" || name == "stop" || name == "reload";
}

// Without those items, and without the separators their going leaves at an
// end or doubled. Editing items (cut, copy, paste) stay.
void trim_menu(ICoreWebView2ContextMenuItemCollection* items) {
  // If the count can't be read, the menu is left untouched.
  UINT32 count = 0;
  if (FAILED(items->get_Count(&count))) return;
  std::vector<std::pair<std::string, ContextMenuItemKind>> entries;
  for (UINT32 i = 0; i < count; ++i) {
    Ref<ICoreWebView2ContextMenuItem> item;
    LPWSTR name = nullptr;
    ContextMenuItemKind kind = kContextMenuItemCommand;
    // An item that can't be read still gets an entry, with an empty name and command kind, so the
    // indices stay aligned with the collection.
    if (SUCCEEDED(items->GetValueAtIndex(i, item.out())) && item) {
      item->get_Name(&name);
      item->get_Kind(&kind);
    }
    entries.emplace_back(take(name), kind);
  }
  std::vector<bool> drop(entries.size(), false);
  // The flag changes only on kept entries, so a separator after dropped items is judged against
  // the last kept one. Example: back, forward, reload, separator, copy, separator. The four
  // entries from back to the first separator are dropped, copy is kept, and the trailing separator
  // goes at the end, leaving only copy.
  bool after_separator = true;  // the start counts as one
  std::optional<std::size_t> last_kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool separator = entries[i].second == kContextMenuItemSeparator;
    drop[i] = browser_only_item(entries[i].first) || (separator && after_separator);
    if (drop[i]) continue;
    after_separator = separator;
    last_kept = i;
  }
  if (last_kept && entries[*last_kept].second == kContextMenuItemSeparator) drop[*last_kept] = true;
  // Removal runs from the last index down, so each removal leaves the indices still to be removed
  // unchanged.
  for (std::size_t i = entries.size(); i-- > 0;)
    if (drop[i]) items->RemoveValueAtIndex(static_cast<UINT32>(i));
}

// A release build shows the program's own pages without the browser's
// items; a debug build keeps the engine's whole menu.
Result WebView2Page::trim_context_menu() {
  // Only release builds showing the program's own pages (bridge pages) are trimmed.
  if (!release_build() || !bridge_) return {};
  Ref<ICoreWebView2_11> webview11;
  if (const HRESULT hr = webview_->QueryInterface(kIID_ICoreWebView2_11, reinterpret_cast<void**>(webview11.out()));
      FAILED(hr) || !webview11) {
    // A runtime without the event keeps its own menu; the page still works.
    platform::write_stderr("Varnimoth desktop: the context menu keeps its browser items: ICoreWebView2_11: " +
                           hresult_text(FAILED(hr) ? hr : E_NOINTERFACE) + "\n");
    return {};
  }
  auto requested = handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2ContextMenuRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
        Ref<ICoreWebView2ContextMenuItemCollection> items;
        if (SUCCEEDED(args->get_MenuItems(items.out())) && items) trim_menu(items.p);
        return S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT hr = webview11->add_ContextMenuRequested(requested.p, &token); FAILED(hr))
    return std::unexpected("add_ContextMenuRequested failed: " + hresult_text(hr));
  return {};
}

// A browser that ends is made again, a page that ends or hangs is loaded
// again; no page opens a bare window of its own.
Result WebView2Page::watch_processes_and_popups() {
  auto self = shared_from_this();
  EventRegistrationToken token{};
  auto failed = handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        // When args is null the kind stays -1, which lands in the default branch and is only
        // logged.
        auto kind = static_cast<ProcessFailedKind>(-1);
        if (args) args->get_ProcessFailedKind(&kind);
        self->process_failed(kind);
        return S_OK;
      });
  if (const HRESULT hr = webview_->add_ProcessFailed(failed.p, &token); FAILED(hr))
    return std::unexpected("add_ProcessFailed failed: " + hresult_text(hr));
  auto popup = handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                       ICoreWebView2NewWindowRequestedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        if (!args) return S_OK;
        // Handled without a new webview: the opener gets no window (null).
        args->put_Handled(TRUE);
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        std::string url = take(uri);
        if (self->events_.on_new_window)
          self->events_.on_new_window(std::move(url));
        else
          self->log("refused a new window for " + url);
        return S_OK;
      });
  if (const HRESULT hr = webview_->add_NewWindowRequested(popup.p, &token); FAILED(hr))
    return std::unexpected("add_NewWindowRequested failed: " + hresult_text(hr));
  return {};
}

void WebView2Page::process_failed(ProcessFailedKind kind) {
  // Events from a closed or failed page are ignored.
  if (closed_ || failed_) return;
  const std::string window = "the window " + label_;
  switch (kind) {
    case kBrowserProcessExited: {
      log("WebView2 browser process exited (" + window + "): making the browser again for " +
          (current_url_.empty() ? url_ : current_url_));
      // Its controller is of no use any more; work asked for meanwhile
      // waits for the new browser's first page.
      close_browser();
      loaded_ = false;
      // A synchronous failure to start again ends the page. An asynchronous failure comes back
      // through fail anyway.
      if (auto made = create_browser(); !made) fail(made.error());
      return;
    }
    case kRenderProcessExited:
    case kRenderProcessUnresponsive: {
      log(std::string(kind == kRenderProcessExited ? "WebView2 render process exited"
                                                   : "WebView2 render process stopped answering") +
          " (" + window + "): loading the page again");
      // webview_ can be null here when the browser is being made again, so the reload is skipped.
      if (webview_)
        if (const HRESULT hr = webview_->Reload(); FAILED(hr)) log("Reload failed: " + hresult_text(hr));
      return;
    }
    default:
      log("WebView2 process failure of kind " + std::to_string(static_cast<int>(kind)) + " (" + window +
          "): the page goes on");
  }
}

// Every request to our origin gets an answer from here: one without a
// response would go on to the network, and a .localhost name is this machine.
void WebView2Page::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // Without an environment no response can be built, so the request is left as it came.
  if (!environment_) return;
  std::optional<std::string> path;
  Ref<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  // path stays empty when the request or its URI can't be read, or the address isn't ours. hr then
  // stays E_INVALIDARG, and the request gets the 500 answer below without a log line.
  if (SUCCEEDED(args->get_Request(request.out())) && request && SUCCEEDED(request->get_Uri(&uri)))
    path = own_path(take(uri));
  Ref<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = E_INVALIDARG;
  if (path) {
    varnimoth::app_context::AssetLog log;
    log.error = [](std::string_view line) { platform::write_stderr(std::string(line) + "\n"); };
    auto served = varnimoth::app_context::serve_embedded_asset(engine_.context().assets, *path, log);
    if (!served) {
      // An asset the table doesn't have gets a 404 with no headers and no body.
      hr = environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.out());
    } else {
      // The stream holds its own copy of the asset's bytes, so served may go out of scope.
      Ref<IStream> body(SHCreateMemStream(served->body.data(), static_cast<UINT>(served->body.size())));
      std::string type = served->mime_type;
      // For example, "text/html" becomes "text/html; charset=utf-8", while "text/css;
      // charset=latin1" and "application/json" are left as they are.
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
      std::string lines = "Content-Type: " + type;
      // The asset's own headers follow Content-Type, one per line, separated by CRLF as the
      // runtime expects.
      for (const auto& h : served->headers) lines += "\r\n" + h.name + ": " + h.value;
      const std::wstring headers = wide(lines);
      hr = body ? environment_->CreateWebResourceResponse(body.p, 200, L"OK", headers.c_str(), response.out())
                : E_OUTOFMEMORY;
    }
  }
  // Any failure to build the 200 or 404 answer falls back to a bodyless 500, so the request still
  // gets an answer here.
  if (FAILED(hr) || !response) {
    if (path) platform::write_stderr("Varnimoth desktop: CreateWebResourceResponse failed: " + hresult_text(hr) + "\n");
    hr = environment_->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"", response.out());
  }
  // hr is assigned inside the condition, so a failing put_Response is the code that gets logged.
  if (FAILED(hr) || !response || FAILED(hr = args->put_Response(response.p)))
    platform::write_stderr("Varnimoth desktop: no answer for a request to " + std::string(kAppOrigin) + ": " +
                           hresult_text(FAILED(hr) ? hr : E_POINTER) + "\n");
}

// Work whose outcome goes to its own completion: nothing to return.
template <class F>
std::function<Result(WebView2Page&)> reporting_through_done(F work) {
  // The work's return is ignored: the outcome reaches its caller through the done it captured.
  return [work = std::move(work)](WebView2Page& page) -> Result {
    work(page);
    return {};
  };
}

// The PNG bytes or the reason for failure reach done when the capture completes. The Result only
// says whether the request was run or queued.
Result WebView2Page::capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) {
  return when_ready(reporting_through_done([done = std::move(done)](WebView2Page& page) {
    Ref<ICoreWebView2> webview;
    if (const HRESULT hr = page.controller_->get_CoreWebView2(webview.out()); FAILED(hr) || !webview)
      return done(std::unexpected("截图获取 WebView2 失败：" + hresult_text(hr)));
    Ref<IStream> stream(SHCreateMemStream(nullptr, 0));
    if (!stream) return done(std::unexpected(std::string("截图创建内存流失败")));
    auto completed = handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>([done, stream](HRESULT result) {
      if (FAILED(result)) {
        done(std::unexpected("截图失败：" + hresult_text(result)));
        return S_OK;
      }
      if (const HRESULT hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr); FAILED(hr)) {
        done(std::unexpected("截图读取定位失败：" + hresult_text(hr)));
        return S_OK;
      }
      std::vector<std::uint8_t> png;
      // Read out 64 KiB at a time after the rewind above, until a read returns 0 bytes.
      std::vector<std::uint8_t> chunk(65536);
      for (;;) {
        ULONG read = 0;
        const HRESULT hr = stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read);
        if (FAILED(hr)) {
          done(std::unexpected("截图读取失败：" + hresult_text(hr)));
          return S_OK;
        }
        if (read == 0) break;
        png.insert(png.end(), chunk.begin(), chunk.begin() + read);
      }
      done(std::move(png));
      return S_OK;
    });
    if (const HRESULT hr = webview->CapturePreview(kCapturePreviewPng, stream.p, completed.p); FAILED(hr))
      done(std::unexpected("截图调用失败：" + hresult_text(hr)));
  }));
}

// Both interfaces are queried when the work runs, so an older runtime fails through done, not
// through the Result.
Result WebView2Page::print_to_pdf(const std::wstring& path, std::function<void(Result)> done) {
  return when_ready(reporting_through_done([path, done = std::move(done)](WebView2Page& page) {
    Ref<ICoreWebView2> webview;
    if (const HRESULT hr = page.controller_->get_CoreWebView2(webview.out()); FAILED(hr) || !webview)
      return done(std::unexpected("PrintToPdf 获取 WebView2 失败：" + hresult_text(hr)));
    Ref<ICoreWebView2_7> webview7;
    if (const HRESULT hr = webview->QueryInterface(kIID_ICoreWebView2_7, reinterpret_cast<void**>(webview7.out()));
        FAILED(hr) || !webview7)
      return done(std::unexpected("PrintToPdf 不受支持：" + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE)));
    auto completed = handler<ICoreWebView2PrintToPdfCompletedHandler, HRESULT, BOOL>([done](HRESULT result, BOOL ok) {
      if (SUCCEEDED(result) && ok)
        done({});
      else if (FAILED(result))
        done(std::unexpected("PrintToPdf 失败：" + hresult_text(result)));
      else
        done(std::unexpected(std::string("PrintToPdf 失败：the call succeeded but reported no PDF written")));
      return S_OK;
    });
    Ref<ICoreWebView2Environment6> env6;
    if (const HRESULT hr = page.environment_->QueryInterface(kIID_ICoreWebView2Environment6,
                                                             reinterpret_cast<void**>(env6.out()));
        FAILED(hr) || !env6)
      return done(std::unexpected("PrintToPdf 打印设置不受支持：" + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE)));
    Ref<ICoreWebView2PrintSettings> settings;
    if (const HRESULT hr = env6->CreatePrintSettings(settings.out()); FAILED(hr) || !settings)
      return done(std::unexpected("PrintToPdf 创建打印设置失败：" + hresult_text(FAILED(hr) ? hr : E_POINTER)));
    // A4 with 20 mm on every side, in inches.
    constexpr double kMargin = 0.7874015748031497;
    // In this order, stopping at the first refusal.
    using Setter = HRESULT (STDMETHODCALLTYPE ICoreWebView2PrintSettings::*)(double);
    // 8.27 × 11.69 inches is A4, and kMargin is 20 mm divided by 25.4.
    const std::pair<Setter, double> a4[] = {
        {&ICoreWebView2PrintSettings::put_PageWidth, 8.27}, {&ICoreWebView2PrintSettings::put_PageHeight, 11.69},
        {&ICoreWebView2PrintSettings::put_MarginTop, kMargin}, {&ICoreWebView2PrintSettings::put_MarginBottom, kMargin},
        {&ICoreWebView2PrintSettings::put_MarginLeft, kMargin}, {&ICoreWebView2PrintSettings::put_MarginRight, kMargin}};
    for (const auto& [set, value] : a4)
      if (const HRESULT hr = (settings.p->*set)(value); FAILED(hr))
        return done(std::unexpected("PrintToPdf 设置 A4 版式失败：" + hresult_text(hr)));
    if (const HRESULT hr = webview7->PrintToPdf(path.c_str(), settings.p, completed.p); FAILED(hr))
      done(std::unexpected("PrintToPdf 调用失败：" + hresult_text(hr)));
  }));
}

// Said whenever no runtime was found: what the user installs, and where.
constexpr std::string_view kInstallRuntimeHint =
    ". Install the Microsoft Edge WebView2 Runtime: its Evergreen installer is published at "
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Registry and loader calls report plain Win32 codes, not HRESULTs, so they get their own wording.
std::string win32_failure(std::string_view call, LONG code) {
  return std::string(call) + " failed: Win32 error " + std::to_string(code);
}

// The runtime's folder as the registry names it (32-bit view, read only).
std::expected<std::optional<std::string>, std::string> read_runtime_folder(RegistryHive hive) {
  // KEY_WOW64_32KEY reads the 32-bit view even from a 64-bit process.
  HKEY key = nullptr;
  const std::wstring path = wide(kWebView2ClientStateKey);
  LONG status = RegOpenKeyExW(hive == RegistryHive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                              path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  // A missing key means no runtime is registered in this hive, which is not an error.
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return std::unexpected(win32_failure("RegOpenKeyExW", status));
  const std::wstring name = wide(kWebView2FolderValue);
  std::wstring text;
  DWORD bytes = 0;
  // The value may grow between the size and the read: ask again then.
  do {
    // The first pass offers one wchar_t; RegGetValueW then answers ERROR_MORE_DATA with the size
    // it needs in bytes. For example, 120 bytes gives 61 wchar_t (122 bytes), with room for a
    // terminator.
    text.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
  } while (status == ERROR_MORE_DATA);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status == ERROR_UNSUPPORTED_TYPE) return std::unexpected(std::string("the value is not a string"));
  if (status != ERROR_SUCCESS) return std::unexpected(win32_failure("RegGetValueW", status));
  // The string is cut at its first terminator, since the buffer may be longer than the text.
  text.resize(wcsnlen(text.c_str(), text.size()));
  const auto utf8 = platform::from_wide(text);
  if (!utf8) return std::unexpected(std::string("the value is not valid UTF-16"));
  return *utf8;
}

bool regular_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The fixed-version runtime's folder the user named, as a full path: a
// relative one is taken from the program's folder, as the SDK's loader does.
std::optional<std::string> fixed_runtime_folder() {
  // An empty variable counts as unset.
  const auto value = platform::get_env(kWebView2FolderVariable);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder = platform::path_from_utf8(*value);
  if (folder.is_relative())
    if (const auto exe = platform::current_exe_path()) folder = exe->parent_path() / folder;
  return platform::path_to_utf8(folder);
}

// WebView2Loader.dll beside the program when someone put it there (never
// from the current folder or PATH); else the installed Evergreen runtime's
// own library, loaded by its full path. Either stays loaded for good.
std::expected<Loader, std::string> find_loader() {
  // beside_text names the expected file even when the program's own path is unknown, so the error
  // still says what was missing.
  constexpr wchar_t kLoader[] = L"WebView2Loader.dll";
  std::string beside_text = "WebView2Loader.dll";
  if (const auto exe = platform::current_exe_path()) {
    const std::filesystem::path beside = exe->parent_path() / kLoader;
    beside_text = platform::path_to_utf8(beside);
    // Loading by full path with LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own folder the one
    // searched for its dependencies.
    if (HMODULE module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      Loader loader;
      loader.module = module;
      loader.sdk = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
          reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentWithOptions)));
      const auto version = reinterpret_cast<GetAvailableBrowserVersionStringFn>(
          reinterpret_cast<void*>(GetProcAddress(module, kGetAvailableBrowserVersionString)));
      // Both entry points are needed: one creates environments, the other checks that a runtime is
      // installed.
      if (!loader.sdk || !version)
        return std::unexpected("no WebView2 runtime was found: " + beside_text + " lacks its entry points" +
                               std::string(kInstallRuntimeHint));
      LPWSTR found = nullptr;
      // A null browser folder asks about installed runtimes. A success with an empty version still
      // counts as none installed.
      const HRESULT hr = version(nullptr, &found);
      const std::string text = take(found);
      if (FAILED(hr) || text.empty())
        return std::unexpected("no WebView2 runtime was found: " + (FAILED(hr) ? hresult_text(hr) : "none is installed") +
                               std::string(kInstallRuntimeHint));
      return loader;
    }
  }
  // The search is given the platform's probes as callbacks: an environment override, the registry
  // and the file system.
  WebView2Probe probe;
  probe.fixed_folder = fixed_runtime_folder();
  probe.read_folder = read_runtime_folder;
  probe.file_exists = regular_file;
  const auto runtime = find_webview2_runtime(probe);
  if (!runtime)
    return std::unexpected("no WebView2 runtime was found: " + beside_text + " is absent, and " + runtime.error() +
                           std::string(kInstallRuntimeHint));
  // The runtime's library is loaded by the full path the search returned.
  HMODULE module = LoadLibraryExW(wide(runtime->library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return std::unexpected("the WebView2 runtime " + runtime->version + " could not be loaded: " +
                           win32_failure("LoadLibraryExW", static_cast<LONG>(GetLastError())) + " (" +
                           runtime->library + ")");
  Loader loader;
  loader.module = module;
  loader.runtime_type = runtime->type;
  loader.runtime = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateWebViewEnvironmentWithOptionsInternal)));
  if (!loader.runtime)
    return std::unexpected("the WebView2 runtime " + runtime->version + " lacks " +
                           std::string(kCreateWebViewEnvironmentWithOptionsInternal) + " (" + runtime->library + ")");
  return loader;
}

}  // namespace

// The loader is found once per engine, and every page the engine attaches shares it and its data
// folder.
std::expected<std::unique_ptr<Engine>, std::string> load_webview2(const varnimoth::app_context::AppContext& context) {
  auto loader = find_loader();
  if (!loader) return std::unexpected(loader.error());
  // Page data per application identifier, where the user may write (the
  // program's folder may not be writable); the runtime keeps its own
  // "EBWebView" folder inside it.
  std::filesystem::path data = platform::temp_dir();
  if (const auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty())
    data = platform::path_from_utf8(*local);
  data /= platform::path_from_utf8(context.config.identifier);
  return std::make_unique<WebView2Engine>(*loader, context, std::move(data));
}

}  // namespace vdesk::shell::win32
