// The bodies of the page's print, capture, file, link and log commands, and
// the print state they share; the hooks for what pages start outside the
// bridge.
#pragma once
#include "gui/dispatcher.h"

namespace vdesk::gui {

void install_page_commands(CommandRegistry& commands, shell::ManagedState& state);

// What the window shell does with what pages start outside the bridge:
// downloads the engine starts take the path of `download_file`, new windows
// go to the default browser by the rules of `open_external`, mail links to
// the system's mail handler; failures are logged, also to `config.log` when
// it is set before this call.
void install_window_hooks(shell::ShellConfig& config);

// The link window in a monitor's work area: 1024 x 768 or what fits, centred.
struct LinkWindowLayout {
  shell::LogicalSize size;
  shell::LogicalPosition position;
};
// nullopt when the scale factor is not positive.
std::optional<LinkWindowLayout> compute_link_window_layout(const shell::Monitor& monitor);

}  // namespace vdesk::gui
