// Every command module puts its bodies (and any managed state its commands
// take from the shell) in place here, one line per module. Commands that no
// module has taken yet answer that they are not yet available.
#include "gui/connector_commands.h"
#include "gui/dispatcher.h"
#include "gui/local_server_commands.h"
#include "gui/page_commands.h"
#include "gui/sharing_commands.h"
#include "gui/update_commands.h"

namespace vdesk::gui {

void install_command_modules(CommandRegistry& commands, shell::ManagedState& state) {
  install_local_server_commands(commands);
  install_sharing_commands(commands);
  install_page_commands(commands, state);
  install_connector_commands(commands);
  install_update_commands(commands, [] { return installed_self_update_deps(); });
}

}  // namespace vdesk::gui
