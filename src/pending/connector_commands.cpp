// The tray's quit is not in this build yet.
#include "gui/main_window.h"
#include "gui/window_shell.h"

namespace vdesk::gui {
shell::Result quit_daemon(shell::App&) {
  return std::unexpected(std::string("quit_daemon is not yet available"));
}
}  // namespace vdesk::gui
