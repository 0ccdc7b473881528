#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/lan_address.h"

namespace vdesk::platform {

std::optional<std::string> outgoing_ipv4_address(const std::string& ip, std::uint16_t port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  std::optional<std::string> out;
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    sockaddr_in local{};
    int len = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) == 1 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      out = text;
    ::closesocket(s);
  }
  WSACleanup();
  return out;
}

}  // namespace vdesk::platform
