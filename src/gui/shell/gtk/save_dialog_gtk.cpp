#include "gui/shell/gtk/save_dialog_gtk.h"

#include <algorithm>

namespace vdesk::shell::gtk {
namespace {

// The work area of the owner's monitor, else of the primary one.
std::optional<GdkRectangle> work_area_for(GtkWindow* owner) {
  GdkDisplay* display = owner ? gtk_widget_get_display(GTK_WIDGET(owner)) : gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkWindow* window = owner ? gtk_widget_get_window(GTK_WIDGET(owner)) : nullptr;
  GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(display, window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

std::optional<std::filesystem::path> run_save_dialog(GtkWindow* owner, const std::string& proposed_name) {
  // GTK's own button texts, in the user's language.
  GtkWidget* widget =
      gtk_file_chooser_dialog_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Cancel"),
                                  GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Save"), GTK_RESPONSE_ACCEPT, nullptr);
  if (!widget) return std::nullopt;
  // Ours until we are done with it: closing the owner destroys the dialog.
  g_object_ref(widget);
  GtkWindow* dialog = GTK_WINDOW(widget);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
  // It belongs to the window that asked, and fits its screen: the chooser's
  // own default size follows the font and can outgrow a small one.
  gtk_window_set_modal(dialog, TRUE);
  if (owner) {
    gtk_window_set_destroy_with_parent(dialog, TRUE);
    gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  if (const auto area = work_area_for(owner)) {
    GdkGeometry geometry{};
    geometry.max_width = std::max(1, area->width - kFrameWidth);
    geometry.max_height = std::max(1, area->height - kFrameHeight);
    gtk_window_set_geometry_hints(dialog, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  gtk_widget_destroy(widget);
  g_object_unref(widget);
  return chosen;
}

}  // namespace vdesk::shell::gtk
