// What the GTK backend offers beyond the layer: its origin, and a way for
// tests to choose a tray entry as a click on it would.
#pragma once
#include <string_view>

#include "gui/shell/shell.h"

namespace vdesk::shell::gtk {

// The origin of the program's own pages ("varnimoth://localhost/index.html").
inline constexpr std::string_view kAppOrigin = "varnimoth://localhost";

// Activates the tray menu entry `id`; false when there is no such entry.
bool activate_tray_item(App& app, std::string_view id);

}  // namespace vdesk::shell::gtk
