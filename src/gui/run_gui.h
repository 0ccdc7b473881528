// The window shell, as the entry starts it.
#pragma once

namespace vdesk::gui {

// Does not return while the shell runs.
[[noreturn]] void run_gui(bool autostart);

}  // namespace vdesk::gui
