// The WebView2 page's recovery (webview2_page_win32.h): a browser that ends
// is made again, a page whose renderer ends or hangs is loaded again, by the
// rules of time in webview2_recovery.h. Each step runs from this thread's
// loop, after the runtime's callback that reported the failure has returned.
#include <chrono>
#include <string>

#include "gui/shell/win32/backend_win32.h"
#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/run_later_win32.h"
#include "gui/shell/win32/webview2_page_win32.h"
#include "gui/shell/win32/wide_text.h"

namespace vdesk::shell::win32 {

using namespace wv2;

namespace {

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

// A browser that ends is made again, a page that ends or hangs is loaded
// again.
Result WebView2Page::watch_processes() {
  auto self = shared_from_this();
  EventRegistrationToken token{};
  auto failed = handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        auto kind = static_cast<ProcessFailedKind>(-1);
        if (args) args->get_ProcessFailedKind(&kind);
        // Closing a controller inside its own event, or starting a new
        // environment there, is not for the runtime's callback: the
        // recovery runs from the loop once this has returned.
        const bool posted = run_later(
            std::chrono::milliseconds(0),
            [weak = self->weak_from_this(), kind, browser = self->browser_] {
              if (auto page = weak.lock()) page->process_failed(kind, browser);
            },
            self->handler_log());
        if (!posted)
          self->log("WebView2 process failure of kind " + std::to_string(static_cast<int>(kind)) + " (" +
                    self->window_text() + ") left alone: " + win32_error("SetTimer"));
        return S_OK;
      },
      handler_log());
  if (const HRESULT hr = webview_->add_ProcessFailed(failed.p, &token); FAILED(hr))
    return std::unexpected("add_ProcessFailed failed: " + hresult_text(hr));
  return {};
}

void WebView2Page::process_failed(ProcessFailedKind kind, int browser) {
  // A report of a browser already given up, replaced or being replaced is old news.
  if (closed_ || failed_ || browser != browser_ || !webview_) return;
  switch (kind) {
    case kBrowserProcessExited:
      return browser_exited();
    case kRenderProcessExited:
      return render_exited();
    case kRenderProcessUnresponsive:
      return render_unresponsive();
    default:
      log("WebView2 process failure of kind " + std::to_string(static_cast<int>(kind)) + " (" + window_text() +
          "): the page goes on");
  }
}

// The runtime has closed the webview: a new browser is made, a few times
// and with growing waits, for one that ends at every start would otherwise
// be made again for ever while work for its page piles up.
void WebView2Page::browser_exited() {
  // Its controller is of no use any more; work asked for meanwhile waits
  // for the new browser's first page.
  close_browser();
  loaded_ = false;
  const auto next = recovery_.browser_exited(std::chrono::steady_clock::now());
  if (!next.wait) return fail(next.given_up);
  log("WebView2 browser process exited (" + window_text() + "): making the browser again for " +
      loggable_url(current_url_.empty() ? url_ : current_url_) + " in " + seconds_text(*next.wait));
  if (!make_browser_later(*next.wait))
    fail(std::string(kBrowserGivenUp) + "process exited, and " + win32_error("SetTimer"));
}

// A first start that fails, or a browser made again after a wait.
void WebView2Page::creation_failed(const std::string& why) {
  const auto next = recovery_.creation_failed(std::chrono::steady_clock::now(), browser_, why);
  if (!next.wait) return fail(next.given_up);
  close_browser();
  log("making the WebView2 browser again failed (" + window_text() + "): " + escape_log_text(why) +
      "; trying again in " + seconds_text(*next.wait));
  if (!make_browser_later(*next.wait))
    fail(std::string(kBrowserGivenUp) + "could not be made again: " + why + ", and " + win32_error("SetTimer"));
}

bool WebView2Page::make_browser_later(std::chrono::milliseconds wait) {
  return run_later(
      wait,
      [weak = weak_from_this(), browser = browser_] {
        auto page = weak.lock();
        if (!page || page->closed_ || page->failed_ || page->browser_ != browser) return;
        if (auto made = page->create_browser(); !made) page->creation_failed(made.error());
      },
      handler_log());
}

// A renderer that ends is replaced by the runtime; its page is loaded
// again, bounded as browsers made anew are: one that dies on every load
// would otherwise be loaded for ever.
void WebView2Page::render_exited() {
  const auto next = recovery_.renderer_exited(std::chrono::steady_clock::now());
  if (!next.wait) return fail(next.given_up);
  log("WebView2 render process exited (" + window_text() + "): loading the page again in " + seconds_text(*next.wait));
  const bool set = run_later(
      *next.wait,
      [weak = weak_from_this(), browser = browser_] {
        auto page = weak.lock();
        if (!page || page->closed_ || page->failed_ || page->browser_ != browser || !page->webview_) return;
        if (const HRESULT hr = page->webview_->Reload(); FAILED(hr)) page->log("Reload failed: " + hresult_text(hr));
      },
      handler_log());
  if (!set) fail(std::string(kRendererGivenUp) + "exited, and " + win32_error("SetTimer"));
}

// The runtime says so again every 15 s or so while the user gives input,
// and not at all otherwise: only the page's answer ends a hang. A page busy
// with a long script is given time, and loaded again (which loses its
// state) only once, after it has hung for a while.
void WebView2Page::render_unresponsive() {
  HangWatch& hang = recovery_.hang();
  switch (hang.unresponsive(std::chrono::steady_clock::now())) {
    case HangWatch::Step::hang_started:
      log("WebView2 render process stopped answering (" + window_text() + "): the page is loaded again if it still " +
          "hangs after " + seconds_text(hang.reload_after()));
      ask_for_answer();
      break;
    case HangWatch::Step::waiting:
      break;
    case HangWatch::Step::reload:
      log("WebView2 render process still not answering after " + seconds_text(hang.reload_after()) + " (" +
          window_text() + "): loading the page again");
      if (webview_)
        if (const HRESULT hr = webview_->Reload(); FAILED(hr)) log("Reload failed: " + hresult_text(hr));
      break;
  }
}

// A round trip to the page: the script completes once the renderer runs
// again, and that ends the hang it was asked in.
void WebView2Page::ask_for_answer() {
  if (!webview_) return;
  auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
      [weak = weak_from_this(), browser = browser_, hang = recovery_.hang().hang()](HRESULT result, LPCWSTR) {
        // A question that failed (its browser closed) is no answer.
        auto page = weak.lock();
        if (!page || FAILED(result) || page->browser_ != browser) return S_OK;
        if (const auto lasted = page->recovery_.hang().answered(std::chrono::steady_clock::now(), hang))
          page->log_hang_end(*lasted);
        return S_OK;
      },
      handler_log());
  if (const HRESULT hr = webview_->ExecuteScript(L"0", done.p); FAILED(hr))
    log("asking the page of " + window_text() + " for an answer failed: " + hresult_text(hr));
}

void WebView2Page::answered() {
  if (const auto lasted = recovery_.hang().answered(std::chrono::steady_clock::now())) log_hang_end(*lasted);
}

void WebView2Page::log_hang_end(std::chrono::steady_clock::duration lasted) {
  log("WebView2 render process answers again (" + window_text() + ") after " + seconds_text(lasted));
}

}  // namespace vdesk::shell::win32
