// One page in WebView2: the browser behind a window, made asynchronously,
// with its events, the program's own pages served from the asset table and
// the bridge as web messages (webview2_page_win32.cpp); its recovery when
// WebView2's processes fail (webview2_recovery_win32.cpp); capture and PDF
// (webview2_capture_win32.cpp). Not for the layer's users: they see PageHost.
#pragma once
#include <windows.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log_text.h"
#include "gui/shell/webview2_recovery.h"
#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/com_ref.h"
#include "gui/shell/win32/page_host.h"
#include "gui/shell/win32/webview2.h"
#include "gui/shell/win32/webview2_loader_win32.h"

namespace vdesk::shell::win32 {

class WebView2Engine final : public Engine {
 public:
  WebView2Engine(Loader loader, const varnimoth::app_context::AppContext& context, std::filesystem::path data_folder,
                 std::chrono::milliseconds hang_reload_after = HangWatch::kReloadAfter)
      : loader_(loader),
        context_(context),
        data_folder_(std::move(data_folder)),
        hang_reload_after_(hang_reload_after) {}
  std::expected<std::unique_ptr<PageHost>, std::string> attach(HWND parent, const std::string& url, bool bridge,
                                                               const WindowOptions& options,
                                                               PageEvents events) override;
  const varnimoth::app_context::AppContext& context() const { return context_; }
  std::chrono::milliseconds hang_reload_after() const { return hang_reload_after_; }

 private:
  Loader loader_;
  const varnimoth::app_context::AppContext& context_;
  std::filesystem::path data_folder_;
  std::chrono::milliseconds hang_reload_after_;
};

class WebView2Page final : public PageHost, public std::enable_shared_from_this<WebView2Page> {
 public:
  WebView2Page(const WebView2Engine& engine, std::string url, bool bridge, std::string label, PageEvents events)
      : engine_(engine),
        url_(std::move(url)),
        bridge_(bridge),
        label_(std::move(label)),
        events_(std::move(events)),
        recovery_(engine.hang_reload_after()) {}

  void resize(RECT client) override {
    bounds_ = client;
    if (controller_) controller_->put_Bounds(client);
  }
  Result navigate(const std::string& url) override;
  Result eval(const std::string& script) override;
  Result with_native(std::function<void(NativeWebview)> work) override;
  Result capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) override;
  Result print_to_pdf(const std::wstring& path, std::function<void(Result)> done) override;
  void moved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void set_visible(bool visible) override {
    visible_ = visible;
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus() override {
    if (controller_) controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
  }

  // Started by the engine; the page lives on in the callbacks it holds.
  Result start(HWND parent, const Loader& loader, const std::filesystem::path& data_folder,
               const std::optional<std::string>& browser_args);
  // The window is going: its browser goes with it.
  void closed() {
    closed_ = true;
    waiting_.clear();
    close_browser();
  }

 private:
  using Work = std::function<Result(WebView2Page&)>;
  // Told why work that waited will never run; empty: the log is.
  using Unrun = std::function<void(const std::string& why)>;
  struct Waiting {
    Work work;
    Unrun unrun;
  };
  // Work that needs the page waits until WebView2 has made the webview and
  // finished its first navigation: a script run before that runs in the
  // blank document and is lost. A failure of work that waited has no caller
  // left to tell but the log (or its own completion, through `unrun`).
  Result when_ready(Work work, Unrun unrun = {}) {
    if (closed_) return std::unexpected(std::string("the webview is closed"));
    if (failed_) return std::unexpected(unusable(*failed_));
    if (webview_ && loaded_) return work(*this);
    waiting_.push_back({std::move(work), std::move(unrun)});
    return {};
  }
  Result when_ready(std::pair<Work, Unrun> work) { return when_ready(std::move(work.first), std::move(work.second)); }
  void run_waiting() {
    for (auto waiting = std::move(waiting_); auto& w : waiting)
      if (auto done = w.work(*this); !done) log(escape_log_text(done.error()));
  }
  static std::string unusable(const std::string& why) { return "the webview could not be created: " + why; }
  void log(const std::string& line);
  // A handler's escaped exception goes to this page's log.
  HandlerLog handler_log();
  void fail(std::string why);
  // Close breaks the runtime's references to our handlers (and so to this
  // page); ours to the runtime's objects go at once after it.
  void close_browser() {
    if (controller_) controller_->Close();
    controller_ = {};
    webview_ = {};
    environment_ = {};
  }
  HRESULT on_controller(HRESULT result, wv2::ICoreWebView2Controller* controller);
  Result set_up();
  Result trim_context_menu();
  void serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
  // The environment and then the controller, asynchronously.
  Result create_browser();
  Result watch_processes();
  Result refuse_popups();
  // After the runtime's callback has returned, on this thread's loop.
  void process_failed(wv2::ProcessFailedKind kind, int browser);
  void browser_exited();
  // Creating a browser failed: given up, or made again after a wait.
  void creation_failed(const std::string& why);
  // A new browser after `wait`; false when no timer could be set.
  bool make_browser_later(std::chrono::milliseconds wait);
  void render_exited();
  void render_unresponsive();
  void ask_for_answer();
  // The page showed it is alive: a hang, when one was on, is over.
  void answered();
  // An address the page may not show here goes where outside links go.
  void send_out(std::string url);
  void log_hang_end(std::chrono::steady_clock::duration lasted);
  // A reply to `command`, to the webview of browser `browser` if it is still the current one.
  void post_reply(int browser, const std::string& command, const std::string& reply);
  std::string window_text() const { return "the window " + label_; }

  const WebView2Engine& engine_;
  std::string url_;
  bool bridge_;
  std::string label_;  // the window's, told to the page by the bridge
  PageEvents events_;
  RECT bounds_{};
  bool visible_ = true;
  HWND parent_ = nullptr;
  Loader loader_;
  std::filesystem::path data_folder_;
  std::optional<std::wstring> browser_args_;
  // The first navigation of this browser has completed.
  bool loaded_ = false;
  // The address shown last, loaded again in a browser made anew.
  std::string current_url_;
  // Which browser this is: 1 for the first, one more for each made anew.
  int browser_ = 0;
  PageRecovery recovery_;
  bool closed_ = false;
  std::optional<std::string> failed_;
  Ref<wv2::ICoreWebView2Environment> environment_;
  Ref<wv2::ICoreWebView2Controller> controller_;
  Ref<wv2::ICoreWebView2> webview_;
  std::deque<Waiting> waiting_;
};

}  // namespace vdesk::shell::win32
