// For tests: the GTK backend's tray, driven as a user would.
#pragma once
#include <string_view>

#include "gui/shell/gtk/shell_gtk.h"

namespace vdesk::shell::gtk {

// Activates the tray menu entry `id`; false when there is no such entry.
bool activate_tray_item(App& app, std::string_view id);

}  // namespace vdesk::shell::gtk
