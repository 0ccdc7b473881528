// The GTK backend's downloads: those the engine starts, in any window, and
// what becomes of them when the program quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/shell/gtk/backend_gtk.h"

namespace vdesk::shell::gtk {

// Every download the engine starts, in any window, is placed by the
// configured hook: the body arrives in a part file and is settled by the
// hook once the engine is done. Without the hook it is cancelled.
namespace {

// The engine reports a body cut off by a closed connection as finished:
// what arrived is held against the length the server announced (which
// counts encoded bytes, so only for a body sent as it is).
std::optional<std::string> missing_bytes(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  const guint64 received = webkit_download_get_received_data_length(download);
  if (announced == 0 || received >= announced) return std::nullopt;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return std::nullopt;
  }
  return "the body ended after " + std::to_string(received) + " of " + std::to_string(announced) + " bytes";
}

struct TrackedDownload {
  GtkShellApp* app;
  WebKitDownload* download;
  EngineDownload what;
  std::weak_ptr<GtkShellWindow> from;
  std::optional<DownloadPlace> place;
  std::optional<std::string> failure;
  bool deciding = false;  // its save dialog is open
};

// Those the engine still runs (main thread).
std::vector<TrackedDownload*>& downloads_under_way() {
  static std::vector<TrackedDownload*> tracked;
  return tracked;
}

}  // namespace

void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* tracked = new TrackedDownload{static_cast<GtkShellApp*>(data), download, {}, {}, {}, {}};
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) tracked->what.url = uri;
  if (GtkShellWindow* from = tracked->app->window_of(webkit_download_get_web_view(download)))
    tracked->from = from->weak_from_this();
  downloads_under_way().push_back(tracked);
  g_object_set_data_full(G_OBJECT(download), "varnimoth-download", tracked, [](gpointer p) {
    auto* tracked = static_cast<TrackedDownload*>(p);
    std::erase(downloads_under_way(), tracked);
    delete tracked;
  });

  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
        auto* tracked = static_cast<TrackedDownload*>(data);
        GtkShellApp& app = *tracked->app;
        tracked->what.suggested_name = suggested ? suggested : "";
        // The response is there already: an error status needs no question.
        if (WebKitURIResponse* response = webkit_download_get_response(download))
          tracked->what.http_status = static_cast<int>(webkit_uri_response_get_status_code(response));
        if (app.config().on_download) {
          tracked->deciding = true;
          tracked->place = app.config().on_download(app, tracked->from.lock().get(), tracked->what);
          tracked->deciding = false;
        }
        GString_ uri(tracked->place ? g_filename_to_uri(tracked->place->part.c_str(), nullptr, nullptr) : nullptr);
        if (!uri) {
          tracked->place.reset();
          webkit_download_cancel(download);
          return TRUE;
        }
        webkit_download_set_destination(download, uri.get());
        return TRUE;
      }),
      tracked);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     static_cast<TrackedDownload*>(data)->failure =
                         error && error->message ? error->message : "unknown error";
                   }),
                   tracked);
  // Comes last, also after "failed".
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
                     auto* tracked = static_cast<TrackedDownload*>(data);
                     std::erase(downloads_under_way(), tracked);
                     const auto& done = tracked->app->config().on_download_done;
                     if (!tracked->place || !done) return;
                     Result body;
                     if (tracked->failure)
                       body = std::unexpected(*tracked->failure);
                     else if (auto short_body = missing_bytes(download))
                       body = std::unexpected(*short_body);
                     const DownloadPlace place = *std::exchange(tracked->place, std::nullopt);
                     done(*tracked->app, tracked->from.lock().get(), tracked->what, place, body);
                   }),
                   tracked);
}

void GtkShellApp::cancel_downloads() {
  // The engine stops in its own time, after the loop: the part files go now.
  // One whose dialog was open is cancelled as the dialog closes.
  for (TrackedDownload* tracked : std::vector(downloads_under_way())) {
    if (tracked->deciding) continue;
    if (tracked->place) {
      // The engine writes beside the destination it was given, under
      // ".wkdownload", and names it so once the body is whole.
      std::error_code ignored;
      std::filesystem::path writing = tracked->place->part;
      writing += ".wkdownload";
      std::filesystem::remove(writing, ignored);
      std::filesystem::remove(tracked->place->part, ignored);
      tracked->place.reset();
    }
    webkit_download_cancel(tracked->download);
  }
}

}  // namespace vdesk::shell::gtk
