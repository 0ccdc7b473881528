// The page of a GTK window in WebKit: the program's own pages served from
// the asset table through the "varnimoth" URI scheme, the bridge through a
// script message handler with reply, and what a page may start outside the
// bridge (other addresses, new windows, mail links, its context menu).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui/shell/bridge.h"
#include "gui/shell/bridge_script.h"
#include "gui/shell/gtk/backend_gtk.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "platform/system.h"
#include "varnimoth/app_context/asset_serving.h"

namespace vdesk::shell::gtk {
namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  GString_ text(g_base64_encode(bytes.data(), bytes.size()));
  return text.get();
}

// GLib decodes leniently: whatever it makes of the text.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  gsize length = 0;
  std::unique_ptr<guchar, GFree<guchar>> decoded(g_base64_decode(std::string(text).c_str(), &length));
  return std::vector<std::uint8_t>(decoded.get(), decoded.get() + length);
}

}  // namespace

// ---- the program's own origin ---------------------------------------------------------

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkShellApp*>(data);
  g_object_ref(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Decompressing the bundle takes a while: off the main thread.
  app->assets_.submit([app, request, path = std::string(path ? path : "")] {
    varnimoth::app_context::AssetLog log;
    log.error = [](std::string_view line) { platform::write_stderr(std::string(line) + "\n"); };
    auto served = varnimoth::app_context::serve_embedded_asset(app->context().assets, path, log);
    post_to_main([request, served = std::move(served)]() mutable {
      if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      } else {
        auto* body = new std::vector<std::uint8_t>(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
        std::string type = served->mime_type;
        if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        for (const auto& h : served->headers) soup_message_headers_replace(headers, h.name.c_str(), h.value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      }
      g_object_unref(request);
    });
  });
}

// ---- the bridge ---------------------------------------------------------------------------

void GtkShellWindow::add_bridge(WebKitUserContentManager* manager) {
  bridge_ = true;
  const std::string world(kBridgeWorld);
  const std::string page = page_bridge_script(label_);
  const std::string relay(kRelayBridgeScript);
  // In the program's own pages only, whatever else the view may come to show.
  const std::string own_pages = std::string(kAppOrigin) + "/*";
  const gchar* const allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(manager, page_script);
  webkit_user_content_manager_add_script(manager, relay_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(relay_script);
  // Registered in the relay's world only: page scripts, and frames of other
  // origins, never see the handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kBridgeHandler).c_str(),
                                                                         world.c_str());
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect_data(
      manager, signal.c_str(), G_CALLBACK(on_message), new std::weak_ptr<GtkShellWindow>(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); }, GConnectFlags(0));
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
  if (!window) return FALSE;
  window->handle_message(value, reply);
  return TRUE;
}

void GtkShellWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // Answers on the main thread, whichever thread the reply comes from.
  std::function<void(ReplyPayload)> deliver = [js, reply](ReplyPayload payload) {
    post_to_main([js, reply, text = reply_envelope(payload, base64)] {
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  if (!jsc_value_is_string(value)) return refuse_bridge_message(deliver, "the bridge message is not text");
  GString_ raw(jsc_value_to_string(value));
  BridgeSource source;
  source.window = shared_from_this();
  source.from_base64 = from_base64;
  source.reply_to = [deliver](std::string_view, std::optional<std::int64_t>) { return deliver; };
  receive_bridge_message(app_, app_.config(), kAppOrigin, raw.get(), source);
}

// Runs an event script in the bridge's world, where the page's bridge hears it.
void GtkShellWindow::emit(const std::string& script) {
  if (view_ && bridge_)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        std::string(kBridgeWorld).c_str(), nullptr, nullptr, nullptr, nullptr);
}

// ---- what pages start outside the bridge -------------------------------------------------

namespace {

bool is_mail_link(const char* uri) { return uri && g_ascii_strncasecmp(uri, "mailto:", 7) == 0; }

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// The program's own pages are no browser: no way back, forward or to reload
// them (a reload would also drop the page's state), and a link offers at
// most to copy its address. Text fields keep their editing entries.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_entry = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      // Nor a browser's ways with a link: opening one here reloads the
      // program, a new window or a download of it does nothing useful.
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        webkit_context_menu_remove(menu, item);
        continue;
      default:
        break;
    }
    // Separators only between entries, one at a time.
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_entry || pending_separator)
        webkit_context_menu_remove(menu, item);
      else
        pending_separator = item;
      continue;
    }
    after_entry = true;
    pending_separator = nullptr;
  }
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A response the engine cannot show is a file to keep, whatever its type
// (the engine's own choice would drop it without a word); one with no body
// stays the engine's.
gboolean keep_what_cannot_be_shown(WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status == 204 || status == 205 || status == 304) return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

void show_page_title(WebKitWebView* view, GParamSpec*, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(top)) return;
  std::string title;
  if (const char* own = webkit_web_view_get_title(view)) title = own;
  if (title.empty()) {
    const char* uri = webkit_web_view_get_uri(view);
    if (GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr) {
      if (const char* host = g_uri_get_host(parsed)) title = host;
      g_uri_unref(parsed);
    }
  }
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(top), title.c_str());
}

std::string failed_page(const char* uri, const GError* error) {
  GString_ address(g_markup_escape_text(uri ? uri : "", -1));
  GString_ reason(g_markup_escape_text(error && error->message ? error->message : "", -1));
  return std::string(
             "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>无法打开网页</title>"
             "<style>body{font:15px/1.6 sans-serif;margin:48px;color:#222}h1{font-size:20px}"
             "p{word-break:break-all}</style></head><body><h1>无法打开网页，请稍后重试</h1><p>地址：") +
         address.get() + "</p><p>原因：" + reason.get() + "</p></body></html>";
}

}  // namespace

void GtkShellWindow::refused(const char* uri, const std::string& reason) {
  if (const auto& hook = app_.config().on_link_refused) hook(app_, this, uri ? uri : "", reason);
}

void GtkShellWindow::send_out(const char* uri) {
  const auto& hook = app_.config().on_outside_link;
  if (!hook) return;
  OutsideLink link;
  link.kind = is_mail_link(uri) ? OutsideLink::Kind::mail : OutsideLink::Kind::new_window;
  link.url = uri ? uri : "";
  hook(app_, this, link);
}

void GtkShellWindow::connect_page_signals(bool own_pages) {
  const auto free_self = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); };
  // No page opens a window of ours: what it asks a new window for goes out.
  g_signal_connect_data(view_, "create",
                        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                          if (auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock())
                            window->send_out(request_uri(action));
                          return nullptr;
                        }),
                        new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_self, GConnectFlags(0));
  // Mail links, which the engine cannot show, go to the system's handler
  // when the user followed one; a file it cannot show is a download. A
  // window of the program's own pages shows nothing else (a dropped link, a
  // link without a target, about:blank): the address goes out and the page
  // stays. The engine does not tell a frame's navigation from the top
  // frame's, and those pages embed no frame: every frame is held to them.
  // A document the program writes itself (an export) is not such a page:
  // its frames show what it embeds, and nothing of it is held.
  g_signal_connect_data(view_, "decide-policy",
                        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) -> gboolean {
                          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return keep_what_cannot_be_shown(decision);
                          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                          const char* uri = request_uri(action);
                          auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
                          if (is_mail_link(uri)) {
                            const std::string link(uri);
                            const bool followed = webkit_navigation_action_is_user_gesture(action);
                            webkit_policy_decision_ignore(decision);
                            if (window && followed) window->send_out(link.c_str());
                            return TRUE;
                          }
                          if (!window || !window->holds_frames_ || !uri || stays_on_app_pages(kAppOrigin, uri))
                            return FALSE;
                          const std::string link(uri);
                          webkit_policy_decision_ignore(decision);
                          window->send_out(link.c_str());
                          return TRUE;
                        }),
                        new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_self, GConnectFlags(0));
  if (own_pages) {
    if (!app_.config().browser_menu) g_signal_connect(view_, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
    return;
  }
  // The title follows the page shown: its own, else its host.
  for (const char* property : {"notify::title", "notify::uri"})
    g_signal_connect(view_, property, G_CALLBACK(show_page_title), nullptr);
  // An outside page that cannot be loaded says so, in place of a blank
  // window, and the log says which and why.
  g_signal_connect_data(
      view_, "load-failed",
      G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
        // Stopped, replaced or handed to a download: nothing failed.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
          return FALSE;
        if (auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock())
          window->refused(uri, error && error->message ? error->message : "unknown error");
        const std::string page = failed_page(uri, error);
        webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
        return TRUE;
      }),
      new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_self, GConnectFlags(0));
}

}  // namespace vdesk::shell::gtk
