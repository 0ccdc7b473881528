// The local IPv4 address the system would use to reach a remote address.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vdesk::platform {

// Binds a UDP socket to 0.0.0.0:0 and connects it to `ip`:`port` (no packet
// is sent), then reads its local address in dotted decimal; nullopt when any
// step fails. The socket is always closed.
std::optional<std::string> outgoing_ipv4_address(const std::string& ip, std::uint16_t port);

}  // namespace vdesk::platform
