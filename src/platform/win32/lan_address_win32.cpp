/*
 * Starts Winsock for the length of one call, opens a UDP socket, lets local_ipv4_toward find the
 * answer, then cleans up; gives no value if Winsock or the socket fails.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/lan_address.h"
#include "platform/lan_address_steps.h"

namespace vdesk::platform {

std::optional<std::string> outgoing_ipv4_address(const std::string& ip, std::uint16_t port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  std::optional<std::string> out;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    out = lan_address_detail::local_ipv4_toward<int>(s, ip, port);
    ::closesocket(s);
  }
  WSACleanup();
  return out;
}

}  // namespace vdesk::platform
