// The GTK backend's window: a GtkWindow per label with its WebKitWebView as
// its one child, sized in GTK's application pixels, and the monitors it
// reports in physical ones. What its page does is in webkit_page_gtk.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "gui/shell/bridge.h"
#include "gui/shell/gtk/backend_gtk.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "gui/shell/gtk/webkit_capture_gtk.h"

namespace vdesk::shell::gtk {
namespace {

// The web view's construction alone, under a name of its own: the engine
// leaves a cycle of the objects it makes here behind, and the leak checker's
// suppression names this function rather than the whole engine, under whose
// signals our handlers run. Nothing of ours runs inside it.
[[gnu::noinline]] WebKitWebView* new_engine_web_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
  // The widget comes back from g_object_new with GTK's floating reference, which gtk_container_add
  // in create takes over. The context and the content manager are set as construction properties.
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
}

// Scales the work area, not the full monitor geometry, by the monitor's integer scale factor. A
// negative width or height is clamped to zero before the unsigned cast. For example, a 1280x720
// area at (10,20) with scale 2 becomes 2560x1440 at (20,40).
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK gives application pixels; the layer speaks physical ones.
  return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                 static_cast<std::uint32_t>(std::max(area.height, 0) * scale), static_cast<double>(scale)};
}

}  // namespace

// Each request here hands its one GTK call to with_window and returns the Result it gives.
Result GtkShellWindow::unminimize() {
  return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}
Result GtkShellWindow::show() {
  return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Result GtkShellWindow::hide() {
  return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Result GtkShellWindow::set_focus() {
  return with_window([](GtkWindow* w) { gtk_window_present(w); });
}
Result GtkShellWindow::maximize() {
  return with_window([](GtkWindow* w) { gtk_window_maximize(w); });
}
Result GtkShellWindow::set_size(LogicalSize size) {
  return with_window([&](GtkWindow* w) {
    gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(size.width))),
                      std::max(1, static_cast<int>(std::lround(size.height))));
  });
}
// Only GDK_HINT_MIN_SIZE is passed, so GTK reads min_width and min_height from the zeroed geometry
// and ignores its other fields. The same rounding and floor of 1 as set_size apply.
Result GtkShellWindow::set_min_size(LogicalSize size) {
  return with_window([&](GtkWindow* w) {
    GdkGeometry geometry{};
    geometry.min_width = std::max(1, static_cast<int>(std::lround(size.width)));
    geometry.min_height = std::max(1, static_cast<int>(std::lround(size.height)));
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  });
}
// Positions are rounded but not clamped, since a window may sit at negative coordinates on a
// multi-monitor desktop.
Result GtkShellWindow::set_position(LogicalPosition position) {
  return with_window([&](GtkWindow* w) {
    gtk_window_move(w, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
  });
}
// gtk_window_close acts as the close button does, so the delete-event handler connected in create
// runs and may keep the window open.
Result GtkShellWindow::close() {
  return with_window([](GtkWindow* w) { gtk_window_close(w); });
}

// The destroy handler in create sets window_ to null, so a destroyed window answers with
// closed_text instead of reaching freed GTK objects.
std::expected<bool, std::string> GtkShellWindow::is_visible() const {
  if (!window_) return std::unexpected(closed_text());
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}
std::expected<bool, std::string> GtkShellWindow::is_maximized() const {
  if (!window_) return std::unexpected(closed_text());
  return gtk_window_is_maximized(window_) != FALSE;
}

// A window that is not yet realized has no GdkWindow, so it reports no monitor rather than an
// error; only a closed window is an error.
std::expected<std::optional<Monitor>, std::string> GtkShellWindow::current_monitor() const {
  if (!window_) return std::unexpected(closed_text());
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), gdk_window);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}
// Works even after the window closes, by falling back to the default display. A display with no
// primary monitor set gives nullopt.
std::expected<std::optional<Monitor>, std::string> GtkShellWindow::primary_monitor() const {
  GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

// The view is copied into a std::string because a string_view need not be NUL-terminated, and its
// length is passed explicitly. With no callback, nothing receives the script's result or its
// errors.
Result GtkShellWindow::eval(std::string_view script) {
  if (!view_) return std::unexpected(closed_text());
  const std::string text(script);
  webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}
Result GtkShellWindow::with_webview(std::function<void(NativeWebview)> work) {
  if (!view_) return std::unexpected(closed_text());
  work(NativeWebview{view_});
  return {};
}
// shown_uri_ is not set here; on_load_changed records the address only once the new page commits.
Result GtkShellWindow::navigate(std::string_view url) {
  if (!view_) return std::unexpected(closed_text());
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return {};
}
Result GtkShellWindow::capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) {
  if (!view_) return std::unexpected(closed_text());
  return snapshot_visible(view_, std::move(done));
}
Result GtkShellWindow::print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) {
  if (!view_) return std::unexpected(closed_text());
  return print_pdf_file(view_, target, std::move(done));
}

// The "%s" format keeps any % in the text from being read as a format directive. The dialog
// destroys itself on any response, and DESTROY_WITH_PARENT removes it along with the window.
Result GtkShellWindow::show_error(std::string_view text) {
  if (!window_) return std::unexpected(closed_text());
  // Not modal, and no loop of its own: the window goes on working.
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", std::string(text).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  return {};
}

// Each commit with a non-empty address records shown_uri_, which load_again reloads after the web
// process ends. The empty address a crash leaves never overwrites it. Only the start and finish of
// a load reach the hooks.
void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (load == WEBKIT_LOAD_COMMITTED && uri && *uri) window->shown_uri_ = uri;
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  PageLoad event;
  event.stage = load == WEBKIT_LOAD_STARTED ? PageLoad::Stage::started : PageLoad::Stage::finished;
  event.url = uri ? uri : "";
  // The hooks are iterated over a copy, so a hook that registers another hook does not invalidate
  // the loop.
  for (auto hooks = window->page_load_hooks_; auto& hook : hooks) hook(*window, event);
}

Result GtkShellWindow::create(const WindowOptions& options) {
  // The engine's own arguments (WebView2 takes them) mean nothing to
  // WebKitGTK, whose web processes take no command line from us.
  (void)options.additional_browser_args;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (options.url.kind == WebviewUrl::Kind::app) add_bridge(manager);
  holds_frames_ = bridge_ && !options.document_written_by_program;
  view_ = new_engine_web_view(app_.web_context(), manager);
  // The view holds its own reference to the manager, so this one can be dropped.
  g_object_unref(manager);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, std::max(1, static_cast<int>(std::lround(options.inner_size.width))),
                              std::max(1, static_cast<int>(std::lround(options.inner_size.height))));
  // Called only after window_ exists, because set_min_size works through it; its result is
  // ignored.
  if (options.min_inner_size) (void)set_min_size(*options.min_inner_size);
  gtk_window_set_resizable(window_, options.resizable);
  if (options.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Each connection gets its own heap weak_ptr, freed by free_self when GTK drops the handler.
  // Because it is weak, a signal that arrives after the GtkShellWindow is gone does nothing.
  auto* self = new std::weak_ptr<GtkShellWindow>(weak_from_this());
  const auto free_self = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); };
  // Returning TRUE stops GTK from destroying the window, which is how a handler's prevent_close
  // keeps it open.
  g_signal_connect_data(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock();
                          if (!window) return FALSE;
                          WindowEvent event{WindowEvent::Kind::close_requested};
                          window->app_.window_event(*window, event);
                          return event.close_prevented ? TRUE : FALSE;
                        }),
                        self, free_self, GConnectFlags(0));
  // window_ and view_ are cleared first, so any request made during the destroyed event answers
  // closed. The locked shared_ptr keeps this object alive through forget.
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
  watch_web_process();

  // shown_uri_ is seeded before loading, so a web process that ends before the first commit still
  // reloads the intended address.
  const std::string url =
      options.url.kind == WebviewUrl::Kind::app ? app_url(kAppOrigin, options.url.value) : options.url.value;
  shown_uri_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
  // A hidden window still loads its page; it appears only when show is called.
  if (options.visible) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

}  // namespace vdesk::shell::gtk
