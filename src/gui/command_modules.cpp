// Every command module puts its bodies (and any managed state its commands
// take from the shell) in place here, one line per module. Commands that no
// module has taken yet answer that they are not yet available.
#include "gui/dispatcher.h"

namespace vdesk::gui {

void install_command_modules(CommandRegistry& commands, shell::ManagedState& state) {
  (void)commands;
  (void)state;
}

}  // namespace vdesk::gui
