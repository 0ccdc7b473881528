// A window's page after its web process ended: WebKit leaves the view blank
// (and its address empty) until something loads a page in it again. It is
// loaded again after a wait, bounded by the same rules of time as the
// Windows page's renderer (webview2_recovery.h); past the bound the page is
// given up as the Windows page gives its up.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "common/log_text.h"
#include "gui/shell/gtk/backend_gtk.h"

namespace vdesk::shell::gtk {
namespace {

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended on request";
  }
  return "ended";
}

}  // namespace

void GtkShellWindow::watch_web_process() {
  g_signal_connect_data(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        if (auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock()) window->web_process_ended(reason);
      }),
      new std::weak_ptr<GtkShellWindow>(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); }, GConnectFlags(0));
}

// A page that ends at every load would otherwise be loaded for ever.
void GtkShellWindow::web_process_ended(WebKitWebProcessTerminationReason reason) {
  if (!view_ || given_up_) return;
  const auto next = recovery_.renderer_exited(std::chrono::steady_clock::now());
  if (!next.wait) {
    given_up_ = true;
    app_.log("WebKit web process exited (" + window_text() + ", " + reason_text(reason) + "): the page is given up");
    app_.page_failed(*this, next.given_up);
    return;
  }
  app_.log("WebKit web process exited (" + window_text() + ", " + reason_text(reason) +
           "): loading the page again in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*next.wait).count()) + " s");
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(next.wait->count()),
      [](gpointer data) -> gboolean {
        if (auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock()) window->load_again();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkShellWindow>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
}

void GtkShellWindow::load_again() {
  // Closed meanwhile, or given up by a later end.
  if (!view_ || given_up_) return;
  app_.log("loading the page of " + window_text() + " again: " + loggable_url(shown_uri_));
  webkit_web_view_load_uri(view_, shown_uri_.c_str());
}

}  // namespace vdesk::shell::gtk
