// The GTK backend's tray: an indicator of libayatana-appindicator with its
// menu; the icon goes through a file, as the indicator takes one.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

#include "gui/shell/gtk/backend_gtk.h"
#include "gui/shell/gtk/shell_gtk_testing.h"

namespace vdesk::shell::gtk {

// Refuses a second tray while indicator_ is set. Entries are built in options.menu order, each
// tagged with its id and wired to the shared handlers; then the icon is written, the indicator
// created and given the title, menu and middle-click target. tray_menu_ is set last, so
// activate_tray_item finds no tray until this has succeeded.
Result GtkShellApp::create_tray(const TrayOptions& options) {
  if (indicator_) return std::unexpected(std::string("the tray exists already"));
  // One shared copy of the options is co-owned by every entry's activation data, so the handlers
  // outlive the caller's TrayOptions until the last entry's closure is destroyed.
  auto handlers = std::make_shared<TrayOptions>(options);

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
  GtkWidget* first = nullptr;
  for (const auto& item : options.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (!entry) return std::unexpected("cannot create the menu item " + item.id);
    gtk_widget_set_sensitive(entry, item.enabled);
    // The id lives on the widget and is freed with it; the activate handler and activate_tray_item
    // both read it back by this same key.
    g_object_set_data_full(G_OBJECT(entry), "varnimoth-id", g_strdup(item.id.c_str()), g_free);
    struct Activation {
      GtkShellApp* app;
      std::shared_ptr<TrayOptions> handlers;
    };
    // The destroy notify below deletes the Activation when the closure goes, dropping that entry's
    // share of the handlers.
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
    // The first entry in menu order becomes the middle-click target; with an empty menu it stays
    // null and no target is set.
    if (!first) first = entry;
  }

  // The indicator takes an image file: the icon goes to the cache folder
  // first, so the indicator starts with it.
  std::string icon_file;
  // An icon with zero width or height is skipped, leaving icon_file empty.
  if (options.icon && options.icon->width && options.icon->height) {
    GString_ dir(g_build_filename(g_get_user_cache_dir(), context().config.identifier.c_str(), nullptr));
    g_mkdir_with_parents(dir.get(), 0700);
    GString_ file(g_build_filename(dir.get(), "tray-icon.png", nullptr));
    // Rows of width * 4 bytes with alpha: rgba must hold packed 4-byte pixels, e.g. 1024 bytes for
    // 16x16. No destroy function is given, so the pixbuf borrows rgba and is released right after
    // saving.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        options.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options.icon->width),
        static_cast<int>(options.icon->height), static_cast<int>(options.icon->width * 4), nullptr, nullptr);
    // A failed save leaves icon_file empty, and the indicator starts with an empty icon name.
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

// gtk_menu_item_activate emits "activate" as a click would, so the same handler from create_tray
// runs. Returns false for an App of another backend or before a tray exists; with duplicate ids
// the first entry wins.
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
  // Frees the list the call returned, not the widgets it points to.
  g_list_free(children);
  return found;
}

}  // namespace vdesk::shell::gtk
