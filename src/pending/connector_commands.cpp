// The window's connector commands are not in this build yet: the start-up
// thread has nothing to start, and the tray's quit is not available.
#include "gui/main_window.h"
#include "gui/window_shell.h"

namespace vdesk::gui {
std::expected<void, std::string> ensure_daemon_started() { return {}; }
shell::Result quit_daemon(shell::App&) {
  return std::unexpected(std::string("quit_daemon is not yet available"));
}
}  // namespace vdesk::gui
