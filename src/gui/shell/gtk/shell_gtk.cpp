// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView
// per label, the program's own pages served from the asset table through the
// "varnimoth" URI scheme, the bridge through a script message handler with
// reply, and the tray through libayatana-appindicator.
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "gui/shell/backend_app.h"
#include "gui/shell/bridge.h"
#include "gui/shell/bridge_script.h"
#include "gui/shell/gtk/page_work_gtk.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "gui/shell/gtk/shell_gtk_testing.h"
#include "gui/shell/gtk/single_instance_gtk.h"
#include "gui/shell/shell.h"
#include "platform/system.h"
#include "varnimoth/app_context/asset_serving.h"

namespace vdesk::shell {
namespace gtk {
namespace {

constexpr const char* kScheme = "varnimoth";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// The web view's construction alone, under a name of its own: the engine
// leaves a cycle of the objects it makes here behind, and the leak checker's
// suppression names this function rather than the whole engine, under whose
// signals our handlers run. Nothing of ours runs inside it.
[[gnu::noinline]] WebKitWebView* new_engine_web_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
}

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

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK gives application pixels; the layer speaks physical ones.
  return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                 static_cast<std::uint32_t>(std::max(area.height, 0) * scale), static_cast<double>(scale)};
}

#if defined(__SANITIZE_THREAD__)
void handed_over(void* token) { __tsan_release(token); }
void taken_over(void* token) { __tsan_acquire(token); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // GLib's queue runs the work after this call, ordered by locks the thread
  // sanitizer cannot see (GLib is not built with it): tell it of this one
  // hand-over, so what the work shares with this thread is still checked.
  handed_over(boxed);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShellApp;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkShellApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result unminimize() override {
    return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result show() override {
    return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result hide() override {
    return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Result set_focus() override {
    return with_window([](GtkWindow* w) { gtk_window_present(w); });
  }
  Result maximize() override {
    return with_window([](GtkWindow* w) { gtk_window_maximize(w); });
  }
  Result set_size(LogicalSize size) override {
    return with_window([&](GtkWindow* w) {
      gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(size.width))),
                        std::max(1, static_cast<int>(std::lround(size.height))));
    });
  }
  Result set_min_size(LogicalSize size) override {
    return with_window([&](GtkWindow* w) {
      GdkGeometry geometry{};
      geometry.min_width = std::max(1, static_cast<int>(std::lround(size.width)));
      geometry.min_height = std::max(1, static_cast<int>(std::lround(size.height)));
      gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    });
  }
  Result set_position(LogicalPosition position) override {
    return with_window([&](GtkWindow* w) {
      gtk_window_move(w, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
    });
  }
  Result close() override {
    return with_window([](GtkWindow* w) { gtk_window_close(w); });
  }

  std::expected<bool, std::string> is_visible() const override {
    if (!window_) return std::unexpected(closed_text());
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  }
  std::expected<bool, std::string> is_maximized() const override {
    if (!window_) return std::unexpected(closed_text());
    return gtk_window_is_maximized(window_) != FALSE;
  }

  std::expected<std::optional<Monitor>, std::string> current_monitor() const override {
    if (!window_) return std::unexpected(closed_text());
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk_window) return std::optional<Monitor>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), gdk_window);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override {
    GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  }

  Result eval(std::string_view script) override {
    if (!view_) return std::unexpected(closed_text());
    const std::string text(script);
    webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }
  Result print() override { return eval("window.print()"); }
  void on_page_load(std::function<void(Window&, const PageLoad&)> hook) override {
    page_load_hooks_.push_back(std::move(hook));
  }
  Result with_webview(std::function<void(NativeWebview)> work) override {
    if (!view_) return std::unexpected(closed_text());
    work(NativeWebview{view_});
    return {};
  }
  Result navigate(std::string_view url) override {
    if (!view_) return std::unexpected(closed_text());
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return {};
  }
  Result capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) override {
    if (!view_) return std::unexpected(closed_text());
    return snapshot_visible(view_, std::move(done));
  }
  Result print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) override {
    if (!view_) return std::unexpected(closed_text());
    return print_pdf_file(view_, target, std::move(done));
  }

  Result show_error(std::string_view text) override {
    if (!window_) return std::unexpected(closed_text());
    // Not modal, and no loop of its own: the window goes on working.
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", std::string(text).c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    return {};
  }

  // Set-up by the app.
  Result create(const WindowOptions& options);
  // Runs an event script in the bridge's world, where the page's bridge hears it.
  void emit(const std::string& script) {
    if (view_ && bridge_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          std::string(kBridgeWorld).c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  static std::string closed_text() { return "the window is closed"; }
  template <class F>
  Result with_window(F&& f) {
    if (!window_) return std::unexpected(closed_text());
    f(window_);
    return {};
  }
  void add_bridge(WebKitUserContentManager* manager);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
    if (!window || (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED)) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad event;
    event.stage = load == WEBKIT_LOAD_STARTED ? PageLoad::Stage::started : PageLoad::Stage::finished;
    event.url = uri ? uri : "";
    for (auto hooks = window->page_load_hooks_; auto& hook : hooks) hook(*window, event);
  }
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void connect_page_signals(bool own_pages);
  void send_out(const char* uri);
  void refused(const char* uri, const std::string& reason);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  GtkShellApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool bridge_ = false;
  std::vector<std::function<void(Window&, const PageLoad&)>> page_load_hooks_;
};

class GtkShellApp final : public BackendApp<GtkShellApp, GtkShellWindow> {
 public:
  GtkShellApp(varnimoth::app_context::AppContext context, ShellConfig config)
      : BackendApp(std::move(context), std::move(config)), assets_(std::max(2u, std::thread::hardware_concurrency())) {}
  ~GtkShellApp() override { stop_workers(); }

  void forget(const std::string& label) { take(label); }

  Result create_tray(const TrayOptions& options) override;

  void run_on_main_thread(std::function<void()> work) override { post_to_main(std::move(work)); }
  // A quit ends the program at once: the dialogs still open (each runs a
  // loop of its own, which would hold the program until answered) close as
  // cancelled, and the downloads under way stop.
  static void end_loop() {
    cancel_dialogs();
    cancel_downloads();
    gtk_main_quit();
  }
  std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name) override {
    return run_save_dialog(nullptr, proposed_name);
  }
  std::optional<std::filesystem::path> choose_save_path_for(Window& owner, const std::string& proposed_name) override {
    auto* window = dynamic_cast<GtkShellWindow*>(&owner);
    return run_save_dialog(window ? window->gtk_window() : nullptr, proposed_name);
  }
  // The window showing `view`; nullptr when none does.
  GtkShellWindow* window_of(WebKitWebView* view) {
    GtkShellWindow* found = nullptr;
    each_window([&](GtkShellWindow& window) {
      if (view && window.view() == view) found = &window;
    });
    return found;
  }

  WebKitWebContext* web_context() const { return web_context_; }
  void set_guard(std::unique_ptr<SingleInstanceGuard> guard) { guard_ = std::move(guard); }
  Result start_web_context();
  GtkMenu* tray_menu() const { return tray_menu_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static void cancel_dialogs();
  static void cancel_downloads();

  WorkerPool assets_;
  WebKitWebContext* web_context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* tray_menu_ = nullptr;
  std::unique_ptr<SingleInstanceGuard> guard_;
};

// ---- windows ---------------------------------------------------------------------

Result GtkShellWindow::create(const WindowOptions& options) {
  // The engine's own arguments (WebView2 takes them) mean nothing to
  // WebKitGTK, whose web processes take no command line from us.
  (void)options.additional_browser_args;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (options.url.kind == WebviewUrl::Kind::app) add_bridge(manager);
  view_ = new_engine_web_view(app_.web_context(), manager);
  g_object_unref(manager);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, std::max(1, static_cast<int>(std::lround(options.inner_size.width))),
                              std::max(1, static_cast<int>(std::lround(options.inner_size.height))));
  if (options.min_inner_size) (void)set_min_size(*options.min_inner_size);
  gtk_window_set_resizable(window_, options.resizable);
  if (options.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  auto* self = new std::weak_ptr<GtkShellWindow>(weak_from_this());
  const auto free_self = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); };
  g_signal_connect_data(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
                          if (!window) return FALSE;
                          WindowEvent event{WindowEvent::Kind::close_requested};
                          window->app_.window_event(*window, event);
                          return event.close_prevented ? TRUE : FALSE;
                        }),
                        self, free_self, GConnectFlags(0));
  g_signal_connect_data(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
                          if (!window) return;
                          window->window_ = nullptr;
                          window->view_ = nullptr;
                          WindowEvent event{WindowEvent::Kind::destroyed};
                          window->app_.window_event(*window, event);
                          window->app_.forget(window->label_);
                        }),
                        new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_self, GConnectFlags(0));
  g_signal_connect_data(view_, "load-changed", G_CALLBACK(on_load_changed),
                        new std::weak_ptr<GtkShellWindow>(weak_from_this()), free_self, GConnectFlags(0));
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), app_.config().developer_tools);
  connect_page_signals(options.url.kind == WebviewUrl::Kind::app);

  const std::string url =
      options.url.kind == WebviewUrl::Kind::app ? app_url(kAppOrigin, options.url.value) : options.url.value;
  webkit_web_view_load_uri(view_, url.c_str());
  if (options.visible) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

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
                          if (!window || !window->bridge_ || !uri || stays_on_app_pages(kAppOrigin, uri)) return FALSE;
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

// Every download the engine starts, in any window, is placed by the
// configured hook: the body arrives in a part file and is settled by the
// hook once the engine is done. Without the hook it is cancelled.
namespace {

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

void GtkShellApp::cancel_dialogs() {
  GList* toplevels = gtk_window_list_toplevels();
  // Answering one may destroy others.
  g_list_foreach(
      toplevels, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
  for (GList* it = toplevels; it; it = it->next)
    if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
  g_list_free_full(toplevels, g_object_unref);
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

Result GtkShellApp::start_web_context() {
  // Page data (local storage and the like) per application identifier.
  const std::string id = context().config.identifier;
  GString_ data_dir(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
  GString_ cache_dir(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                                   "base-cache-directory", cache_dir.get(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!web_context_) return std::unexpected(std::string("cannot create the web context"));
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return {};
}

// ---- tray ------------------------------------------------------------------------------

Result GtkShellApp::create_tray(const TrayOptions& options) {
  if (indicator_) return std::unexpected(std::string("the tray exists already"));
  auto handlers = std::make_shared<TrayOptions>(options);

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
  GtkWidget* first = nullptr;
  for (const auto& item : options.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (!entry) return std::unexpected("cannot create the menu item " + item.id);
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "varnimoth-id", g_strdup(item.id.c_str()), g_free);
    struct Activation {
      GtkShellApp* app;
      std::shared_ptr<TrayOptions> handlers;
    };
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
          auto* a = static_cast<Activation*>(data);
          const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "varnimoth-id"));
          if (a->handlers->on_menu_event) a->handlers->on_menu_event(*a->app, id ? id : "");
        }),
        new Activation{this, handlers}, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
    if (!first) first = entry;
  }

  // The indicator takes an image file: the icon goes to the cache folder
  // first, so the indicator starts with it.
  std::string icon_file;
  if (options.icon && options.icon->width && options.icon->height) {
    GString_ dir(g_build_filename(g_get_user_cache_dir(), context().config.identifier.c_str(), nullptr));
    g_mkdir_with_parents(dir.get(), 0700);
    GString_ file(g_build_filename(dir.get(), "tray-icon.png", nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        options.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options.icon->width),
        static_cast<int>(options.icon->height), static_cast<int>(options.icon->width * 4), nullptr, nullptr);
    if (pixbuf && gdk_pixbuf_save(pixbuf, file.get(), "png", nullptr, nullptr)) icon_file = file.get();
    if (pixbuf) g_object_unref(pixbuf);
  }
  indicator_ = app_indicator_new(context().config.identifier.c_str(), icon_file.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return std::unexpected(std::string("cannot create the tray icon"));
  // The indicator has no tooltip of its own; hosts show its title.
  app_indicator_set_title(indicator_, options.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // Indicators report no left click; a middle click opens the first entry.
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_menu_ = GTK_MENU(menu);
  return {};
}

}  // namespace

bool activate_tray_item(App& app, std::string_view id) {
  auto* gtk_app = dynamic_cast<GtkShellApp*>(&app);
  if (!gtk_app || !gtk_app->tray_menu()) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_app->tray_menu()));
  bool found = false;
  for (GList* it = children; it; it = it->next) {
    const char* item = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "varnimoth-id"));
    if (item && id == item) {
      gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
      found = true;
      break;
    }
  }
  g_list_free(children);
  return found;
}

std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config) {
  // The guard first: a second start hands over before it opens anything.
  const std::string display = platform::get_env("WAYLAND_DISPLAY").value_or(platform::get_env("DISPLAY").value_or(""));
  const std::string name = single_instance_name(context.config.identifier, getuid(), display);
  const StartRequest start = this_start();
  auto holder = std::make_shared<std::atomic<GtkShellApp*>>(nullptr);
  auto [outcome, guard] =
      SingleInstanceGuard::claim(name, start.args, start.cwd, [holder](std::vector<std::string> a, std::string c) {
        post_to_main([holder, later = StartRequest{std::move(a), std::move(c)}]() mutable {
          if (GtkShellApp* app = holder->load()) app->second_start(std::move(later));
        });
      });
  if (outcome == SingleInstanceGuard::Outcome::handed_over) return Built{nullptr, true};

  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  g_set_prgname("varnimoth-desktop");
  auto app = std::make_unique<GtkShellApp>(std::move(context), std::move(config));
  if (auto started = app->start_web_context(); !started) return std::unexpected(started.error());
  app->set_guard(std::move(guard));
  holder->store(app.get());
  return Built{std::move(app), false};
}

std::expected<int, std::string> run(App& app) {
  auto& gtk_app = dynamic_cast<gtk::GtkShellApp&>(app);
  // The set-up step runs first thing once the loop runs.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<gtk::GtkShellApp*>(data)->setup_step();
        return G_SOURCE_REMOVE;
      },
      &gtk_app, nullptr);
  gtk_main();
  return gtk_app.loop_outcome();
}

}  // namespace gtk
}  // namespace vdesk::shell
