// The window shell, as the entry starts it.
#pragma once
#include <functional>
#include <string_view>

namespace vdesk::gui {

// Where the window's own lines go: the deployment's log, which the log
// viewer shows, as given. The window echoes them on standard error itself;
// the outside texts in them are already escaped (escape_log_text, loggable_url).
using WindowLog = std::function<void(std::string_view line)>;

// Does not return while the shell runs.
[[noreturn]] void run_gui(bool autostart, WindowLog log);

}  // namespace vdesk::gui
