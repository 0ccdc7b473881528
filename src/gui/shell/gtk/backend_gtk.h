// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView
// per label, the program's own pages served from the asset table through the
// "varnimoth" URI scheme, the bridge through a script message handler with
// reply, and the tray through libayatana-appindicator.
//
// The backend's own classes, shared by its files: the window
// (window_gtk.cpp), its page in WebKit (webkit_page_gtk.cpp: the program's
// own pages through the URI scheme, the bridge, what a page may open and its
// context menu), the application with its web context and loop
// (app_gtk.cpp), the downloads the engine starts (downloads_gtk.cpp) and the
// tray (tray_gtk.cpp). Not for the layer's users.
#pragma once
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/backend_app.h"
#include "gui/shell/gtk/save_dialog_gtk.h"
#include "gui/shell/gtk/single_instance_gtk.h"
#include "gui/shell/shell.h"
#include "gui/shell/webview2_recovery.h"

namespace vdesk::shell::gtk {

// The URI scheme of the program's own pages (kAppOrigin).
constexpr const char* kScheme = "varnimoth";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// `work` on the main loop, from any thread.
void post_to_main(std::function<void()> work);

class GtkShellApp;

// One GtkWindow with one WebKitWebView.
class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkShellApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result unminimize() override;
  Result show() override;
  Result hide() override;
  Result set_focus() override;
  Result maximize() override;
  Result set_size(LogicalSize size) override;
  Result set_min_size(LogicalSize size) override;
  Result set_position(LogicalPosition position) override;
  Result close() override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_maximized() const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  Result eval(std::string_view script) override;
  Result print() override { return eval("window.print()"); }
  void on_page_load(std::function<void(Window&, const PageLoad&)> hook) override {
    page_load_hooks_.push_back(std::move(hook));
  }
  Result with_webview(std::function<void(NativeWebview)> work) override;
  Result navigate(std::string_view url) override;
  Result capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) override;
  Result print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) override;
  Result show_error(std::string_view text) override;

  // Set-up by the app.
  Result create(const WindowOptions& options);
  // Runs an event script in the bridge's world, where the page's bridge hears it.
  void emit(const std::string& script);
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
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data);

  // The page (webkit_page_gtk.cpp).
  void add_bridge(WebKitUserContentManager* manager);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void connect_page_signals(bool own_pages);
  void send_out(const char* uri);
  void refused(const char* uri, const std::string& reason);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  // Its recovery (webkit_recovery_gtk.cpp).
  void watch_web_process();
  void web_process_ended(WebKitWebProcessTerminationReason reason);
  void load_again();
  std::string window_text() const { return "the window " + label_; }

  GtkShellApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool bridge_ = false;
  // Every frame of the view is held to the program's pages (see connect_page_signals).
  bool holds_frames_ = false;
  // The address the top frame showed last, loaded again after its web process ended.
  std::string shown_uri_;
  PageRecovery recovery_;
  bool given_up_ = false;
  std::vector<std::function<void(Window&, const PageLoad&)>> page_load_hooks_;
};

class GtkShellApp final : public BackendApp<GtkShellApp, GtkShellWindow> {
 public:
  GtkShellApp(varnimoth::app_context::AppContext context, ShellConfig config);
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
  // The program's own origin (webkit_page_gtk.cpp).
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // downloads_gtk.cpp
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static void cancel_downloads();
  static void cancel_dialogs();

  WorkerPool assets_;
  WebKitWebContext* web_context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* tray_menu_ = nullptr;
  std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace vdesk::shell::gtk
