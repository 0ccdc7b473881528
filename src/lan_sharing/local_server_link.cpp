// Where LAN sharing meets the local server's code.
#include "lan_sharing/sharing_system.h"
#include "local_server/local_server.h"

namespace vdesk::lan {

std::uint16_t local_server_port() { return local_server::configured_server_port(); }

bool local_server_present() {
  const auto distro = local_server::default_wsl_distro();
  return server_present_from(distro ? std::optional<std::string>(distro->state) : std::nullopt,
                             [] { return local_server::read_deploy_env().has_value(); });
}

}  // namespace vdesk::lan
