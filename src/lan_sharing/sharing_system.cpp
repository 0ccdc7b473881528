/*
 * Builds the real-machine SharingSystem by binding each seam to a desktop or platform function,
 * and decides from a distribution's reported state whether its configuration should be read.
 */
#include "lan_sharing/sharing_system.h"

#include "common/text.h"
#include "desktop/paths.h"
#include "platform/lan_address.h"
#include "platform/system.h"

namespace vdesk::lan {

SharingSystem default_sharing_system() {
  SharingSystem s;
  s.deployment = [] { return desktop::deployment_or_prod(); };
  s.run = run_program;
  s.server_port = local_server_port;
  s.server_present = local_server_present;
  // Connecting a UDP socket sends nothing; it only picks the outgoing interface.
  s.lan_address = [] { return platform::outgoing_ipv4_address("8.8.8.8", 80); };
  s.open_firewall = platform::open_firewall_rules;
  s.own_exe = platform::current_exe_path;
  return s;
}

bool server_present_from(const std::optional<std::string>& default_distro_state,
                         const std::function<bool()>& config_readable) {
  // "stopped" in any letter case returns false before config_readable is called; a missing state
  // falls through to config_readable.
  if (default_distro_state && ascii_iequals(*default_distro_state, "stopped")) return false;
  return config_readable();
}

}  // namespace vdesk::lan
