// The page engine on Windows: Edge WebView2 through our own declarations
// (webview2.h), started through the loader that webview2_loader_win32.cpp finds.
// The program's own pages are served from the asset table for requests to
// its origin; the bridge crosses as web messages whose sender address
// WebView2 reports (the page cannot claim another).
#include "gui/shell/win32/webview2_page_win32.h"

#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "gui/shell/bridge.h"
#include "gui/shell/bridge_script.h"
#include "gui/shell/shell.h"
#include "gui/shell/win32/backend_win32.h"
#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/shell_win32.h"
#include "gui/shell/win32/wide_text.h"
#include "platform/stderr_line.h"
#include "platform/system.h"
#include "varnimoth/app_context/asset_serving.h"

namespace vdesk::shell::win32 {

using namespace wv2;

namespace {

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
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view path = url.substr(prefix.size() - 1);
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  return std::string(path);
}

// The window owns a handle that closes the controller with it.
class PageHandle final : public PageHost {
 public:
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

}  // namespace

Result WebView2Page::navigate(const std::string& url) {
  return when_ready([url](WebView2Page& page) -> Result {
    if (const HRESULT hr = page.webview_->Navigate(wide(url).c_str()); FAILED(hr))
      return std::unexpected("Navigate failed: " + hresult_text(hr));
    return {};
  });
}

Result WebView2Page::eval(const std::string& script) {
  return when_ready([script](WebView2Page& page) -> Result {
    auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        [](HRESULT, LPCWSTR) { return S_OK; }, page.handler_log());
    if (const HRESULT hr = page.webview_->ExecuteScript(wide(script).c_str(), done.p); FAILED(hr))
      return std::unexpected("ExecuteScript failed: " + hresult_text(hr));
    return {};
  });
}

Result WebView2Page::with_native(std::function<void(NativeWebview)> work) {
  return when_ready([work = std::move(work)](WebView2Page& page) -> Result {
    work(NativeWebview{page.controller_.p});
    return {};
  });
}

void WebView2Page::log(const std::string& line) {
  if (events_.log)
    events_.log(line);
  else
    platform::print_log_line(line);
}

HandlerLog WebView2Page::handler_log() {
  return [weak = weak_from_this()](const std::string& line) {
    if (auto page = weak.lock())
      page->log(line);
    else
      platform::print_log_line(line);
  };
}

void WebView2Page::fail(std::string why) {
  failed_ = std::move(why);
  // Work that waited for a page is told it will never have one.
  for (auto waiting = std::move(waiting_); auto& w : waiting) {
    if (w.unrun)
      w.unrun(unusable(*failed_));
    else
      log("dropped work that waited for the page of " + window_text() + ": " + unusable(*failed_));
  }
  close_browser();
  if (events_.on_failed)
    events_.on_failed(*failed_);
  else
    log(escape_log_text(*failed_));
}

std::expected<std::unique_ptr<PageHost>, std::string> WebView2Engine::attach(HWND parent, const std::string& url,
                                                                             bool bridge, const WindowOptions& options,
                                                                             PageEvents events) {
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
  if (browser_args) browser_args_ = wide(*browser_args);
  return create_browser();
}

Result WebView2Page::create_browser() {
  const HWND parent = parent_;
  const int browser = ++browser_;
  auto self = shared_from_this();
  auto created =
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [self, parent, browser](HRESULT result, ICoreWebView2Environment* env) {
            if (self->closed_ || self->failed_ || self->browser_ != browser) return S_OK;
            if (FAILED(result) || !env) {
              self->creation_failed("CreateCoreWebView2EnvironmentWithOptions failed: " + hresult_text(result));
              return S_OK;
            }
            env->AddRef();
            self->environment_ = Ref<ICoreWebView2Environment>(env);
            auto made =
                handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                    [self](HRESULT r, ICoreWebView2Controller* c) { return self->on_controller(r, c); },
                    self->handler_log());
            if (const HRESULT hr = env->CreateCoreWebView2Controller(parent, made.p); FAILED(hr))
              self->creation_failed("CreateCoreWebView2Controller failed: " + hresult_text(hr));
            return S_OK;
          },
          handler_log());
  const std::wstring folder = data_folder_.wstring();
  const HRESULT hr = loader_.create(folder.c_str(), browser_args_, created.p);
  if (FAILED(hr)) return std::unexpected("CreateCoreWebView2EnvironmentWithOptions failed: " + hresult_text(hr));
  return {};
}

HRESULT WebView2Page::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (closed_) {
    if (controller) controller->Close();
    return S_OK;
  }
  if (failed_) {
    if (controller) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || !controller) {
    creation_failed("CreateCoreWebView2Controller failed: " + hresult_text(result));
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
  if (const HRESULT hr = controller_->get_CoreWebView2(webview_.out()); FAILED(hr) || !webview_)
    return failed("get_CoreWebView2", FAILED(hr) ? hr : E_POINTER);
  // Before the first navigation, which reads the settings.
  Ref<ICoreWebView2Settings> settings;
  if (const HRESULT hr = webview_->get_Settings(settings.out()); FAILED(hr) || !settings)
    return failed("get_Settings", FAILED(hr) ? hr : E_POINTER);
  if (const HRESULT hr = settings->put_AreDevToolsEnabled(devtools_enabled() ? TRUE : FALSE); FAILED(hr))
    return failed("put_AreDevToolsEnabled", hr);
  if (auto watched = watch_processes(); !watched) return watched;
  if (auto refused = refuse_popups(); !refused) return refused;
  controller_->put_Bounds(bounds_);
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);
  auto self = shared_from_this();
  EventRegistrationToken token{};

  // Our origin is answered from the asset table, whatever the page asks for.
  const std::wstring filter = wide(std::string(kAppOrigin) + "/*");
  if (const HRESULT hr = webview_->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll); FAILED(hr))
    return failed("AddWebResourceRequestedFilter", hr);
  auto requested = handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2WebResourceRequestedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        self->serve(args);
        return S_OK;
      },
      handler_log());
  if (const HRESULT hr = webview_->add_WebResourceRequested(requested.p, &token); FAILED(hr))
    return failed("add_WebResourceRequested", hr);

  auto starting =
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [self](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string address = take_com_string(uri);
            // A window of the program's own pages shows nothing else (a
            // dropped link, a link without a target): the address goes
            // where outside links go, and the page stays.
            if (self->bridge_ && !stays_on_app_pages(kAppOrigin, address)) {
              if (const HRESULT hr = args->put_Cancel(TRUE); FAILED(hr)) {
                self->log("a navigation away from the program's pages could not be stopped: " + hresult_text(hr));
                return S_OK;
              }
              self->send_out(std::move(address));
              return S_OK;
            }
            if (self->events_.on_load) self->events_.on_load(PageLoad{PageLoad::Stage::started, std::move(address)});
            return S_OK;
          },
          handler_log());
  if (const HRESULT hr = webview_->add_NavigationStarting(starting.p, &token); FAILED(hr))
    return failed("add_NavigationStarting", hr);
  auto completed =
      handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
          [self](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) {
            LPWSTR uri = nullptr;
            sender->get_Source(&uri);
            self->current_url_ = take_com_string(uri);
            self->answered();
            if (self->events_.on_load) self->events_.on_load(PageLoad{PageLoad::Stage::finished, self->current_url_});
            if (!self->loaded_) {
              self->loaded_ = true;
              self->run_waiting();
            }
            return S_OK;
          },
          handler_log());
  if (const HRESULT hr = webview_->add_NavigationCompleted(completed.p, &token); FAILED(hr))
    return failed("add_NavigationCompleted", hr);

  if (bridge_) {
    // Added to every document the webview makes: it acts in the program's
    // own pages only.
    const std::wstring script = wide("if (window.location.origin === " + json::quote(kAppOrigin) + ") {\n" +
                                     page_bridge_script(label_) + "\n" + std::string(kWebviewRelayScript) + "\n}");
    auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
        [](HRESULT, LPCWSTR) { return S_OK; }, handler_log());
    if (const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.p); FAILED(hr))
      return failed("AddScriptToExecuteOnDocumentCreated", hr);
    auto received =
        handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              LPWSTR source = nullptr, text = nullptr;
              args->get_Source(&source);
              const std::string page = take_com_string(source);
              if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
              const std::string message = take_com_string(text);
              self->answered();
              // The reply may be made on any thread: it holds no WebView2
              // object, only a weak handle to this page, whose webview is
              // looked up on the main thread when the reply is posted.
              if (self->events_.on_message)
                self->events_.on_message(
                    message, page,
                    [weak = self->weak_from_this(), browser = self->browser_](std::string command, std::string reply) {
                      if (auto page = weak.lock()) page->post_reply(browser, command, reply);
                    });
              return S_OK;
            },
            handler_log());
    if (const HRESULT hr = webview_->add_WebMessageReceived(received.p, &token); FAILED(hr))
      return failed("add_WebMessageReceived", hr);
  }
  if (auto trimmed = trim_context_menu(); !trimmed) return trimmed;
  // A browser made anew shows what its predecessor showed last.
  const std::string& address = current_url_.empty() ? url_ : current_url_;
  if (const HRESULT hr = webview_->Navigate(wide(address).c_str()); FAILED(hr)) return failed("Navigate", hr);
  return {};
}

namespace {

// What a browser's menu offers to move through or reload a page: the
// program's own pages are an application, where a reload loses their state.
bool browser_only_item(const std::string& name) {
  return name == "back" || name == "forward" || name == "stop" || name == "reload";
}

// Without those items, and without the separators their going leaves at an
// end or doubled. Editing items (cut, copy, paste) stay.
void trim_menu(ICoreWebView2ContextMenuItemCollection* items) {
  UINT32 count = 0;
  if (FAILED(items->get_Count(&count))) return;
  std::vector<std::pair<std::string, ContextMenuItemKind>> entries;
  for (UINT32 i = 0; i < count; ++i) {
    Ref<ICoreWebView2ContextMenuItem> item;
    LPWSTR name = nullptr;
    ContextMenuItemKind kind = kContextMenuItemCommand;
    if (SUCCEEDED(items->GetValueAtIndex(i, item.out())) && item) {
      item->get_Name(&name);
      item->get_Kind(&kind);
    }
    entries.emplace_back(take_com_string(name), kind);
  }
  std::vector<bool> drop(entries.size(), false);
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
  for (std::size_t i = entries.size(); i-- > 0;)
    if (drop[i]) items->RemoveValueAtIndex(static_cast<UINT32>(i));
}

}  // namespace

// A release build shows the program's own pages without the browser's
// items; a debug build keeps the engine's whole menu.
Result WebView2Page::trim_context_menu() {
  if (!release_build() || !bridge_) return {};
  Ref<ICoreWebView2_11> webview11;
  if (const HRESULT hr = webview_->QueryInterface(kIID_ICoreWebView2_11, reinterpret_cast<void**>(webview11.out()));
      FAILED(hr) || !webview11) {
    // A runtime without the event keeps its own menu; the page still works.
    platform::print_line("the context menu keeps its browser items: ICoreWebView2_11: " +
                         hresult_text(FAILED(hr) ? hr : E_NOINTERFACE));
    return {};
  }
  auto requested = handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2ContextMenuRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
        Ref<ICoreWebView2ContextMenuItemCollection> items;
        if (SUCCEEDED(args->get_MenuItems(items.out())) && items) trim_menu(items.p);
        return S_OK;
      },
      handler_log());
  EventRegistrationToken token{};
  if (const HRESULT hr = webview11->add_ContextMenuRequested(requested.p, &token); FAILED(hr))
    return std::unexpected("add_ContextMenuRequested failed: " + hresult_text(hr));
  return {};
}

// No page opens a bare window of its own: what it asks for goes where
// outside links go.
Result WebView2Page::refuse_popups() {
  auto self = shared_from_this();
  EventRegistrationToken token{};
  auto popup =
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [self](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!args) return S_OK;
            // Handled without a new webview: the opener gets no window (null).
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            self->send_out(take_com_string(uri));
            return S_OK;
          },
          handler_log());
  if (const HRESULT hr = webview_->add_NewWindowRequested(popup.p, &token); FAILED(hr))
    return std::unexpected("add_NewWindowRequested failed: " + hresult_text(hr));
  return {};
}

void WebView2Page::send_out(std::string url) {
  if (events_.on_new_window)
    events_.on_new_window(std::move(url));
  else
    log("refused a new window for " + loggable_url(url));
}

void WebView2Page::post_reply(int browser, const std::string& command, const std::string& reply) {
  const auto lost = [&](const std::string& why) {
    log("the reply to " + escape_log_text(command) + " was not sent: " + why);
  };
  if (closed_) return lost(window_text() + " is closed");
  if (browser != browser_ || !webview_)
    return lost("the page of " + window_text() + " that asked is gone (its browser was made anew)");
  if (const HRESULT hr = webview_->PostWebMessageAsString(wide(reply).c_str()); FAILED(hr))
    lost("PostWebMessageAsString failed: " + hresult_text(hr));
}

// Every request to our origin gets an answer from here: one without a
// response would go on to the network, and a .localhost name is this machine.
void WebView2Page::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment_) return;
  std::optional<std::string> path;
  Ref<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  if (SUCCEEDED(args->get_Request(request.out())) && request && SUCCEEDED(request->get_Uri(&uri)))
    path = own_path(take_com_string(uri));
  Ref<ICoreWebView2WebResourceResponse> response;
  HRESULT hr = E_INVALIDARG;
  if (path) {
    varnimoth::app_context::AssetLog log;
    log.error = [](std::string_view line) { platform::write_stderr(std::string(line) + "\n"); };
    auto served = varnimoth::app_context::serve_embedded_asset(engine_.context().assets, *path, log);
    if (!served) {
      hr = environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.out());
    } else {
      Ref<IStream> body(SHCreateMemStream(served->body.data(), static_cast<UINT>(served->body.size())));
      std::string type = served->mime_type;
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
      std::string lines = "Content-Type: " + type;
      for (const auto& h : served->headers) lines += "\r\n" + h.name + ": " + h.value;
      const std::wstring headers = wide(lines);
      hr = body ? environment_->CreateWebResourceResponse(body.p, 200, L"OK", headers.c_str(), response.out())
                : E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr) || !response) {
    if (path) platform::print_line("CreateWebResourceResponse failed: " + hresult_text(hr));
    hr = environment_->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"", response.out());
  }
  if (FAILED(hr) || !response || FAILED(hr = args->put_Response(response.p)))
    platform::print_line("no answer for a request to " + std::string(kAppOrigin) + ": " +
                         hresult_text(FAILED(hr) ? hr : E_POINTER));
}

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
  return std::make_unique<WebView2Engine>(*loader, context, std::move(data),
                                          hang_reload_after(platform::get_env(kHangReloadVariable)));
}

}  // namespace vdesk::shell::win32
