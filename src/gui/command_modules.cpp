// Every command module puts its bodies (and any managed state its commands
// take from the shell) in place here, one line per module. Commands that no
// module has taken yet answer that they are not yet available.
#include "gui/dispatcher.h"
#include "gui/sharing_commands.h"

namespace vdesk::gui {

void install_command_modules(CommandRegistry& commands, shell::ManagedState& state) {
  (void)state;
  install_sharing_commands(commands);
}

}  // namespace vdesk::gui
