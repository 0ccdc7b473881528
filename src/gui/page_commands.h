// The bodies of the page's print, capture, file, link and log commands, and
// the print state they share.
#pragma once
#include "gui/dispatcher.h"

namespace vdesk::gui {

void install_page_commands(CommandRegistry& commands, shell::ManagedState& state);

}  // namespace vdesk::gui
