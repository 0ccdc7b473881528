// The local-server commands as dispatcher bodies.
#pragma once
#include "gui/dispatcher.h"

namespace vdesk::gui {
void install_local_server_commands(CommandRegistry& commands);
}  // namespace vdesk::gui
