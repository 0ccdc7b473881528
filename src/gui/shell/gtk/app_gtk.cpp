// The GTK backend's application: work carried to the main loop, the web
// context all its windows share (page data, the program's URI scheme,
// downloads), the build (single-instance guard first) and the loop.
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gui/shell/gtk/backend_gtk.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "platform/system.h"

namespace vdesk::shell::gtk {
namespace {

#if defined(__SANITIZE_THREAD__)
void handed_over(void* token) { __tsan_release(token); }
void taken_over(void* token) { __tsan_acquire(token); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

}  // namespace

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

GtkShellApp::GtkShellApp(varnimoth::app_context::AppContext context, ShellConfig config)
    : BackendApp(std::move(context), std::move(config)), assets_(std::max(2u, std::thread::hardware_concurrency())) {}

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
  auto& gtk_app = dynamic_cast<GtkShellApp&>(app);
  // The set-up step runs first thing once the loop runs.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<GtkShellApp*>(data)->setup_step();
        return G_SOURCE_REMOVE;
      },
      &gtk_app, nullptr);
  gtk_main();
  return gtk_app.loop_outcome();
}

}  // namespace vdesk::shell::gtk
