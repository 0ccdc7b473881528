// Where LAN sharing meets the local server's code. Until that code is in
// this build the port is the default one and no configuration is found.
#include "lan_sharing/sharing_system.h"

namespace vdesk::lan {

std::uint16_t local_server_port() { return 19630; }
bool local_server_present() { return false; }

}  // namespace vdesk::lan
