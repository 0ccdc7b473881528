// The steps of outgoing_ipv4_address that BSD sockets and Winsock share,
// written once. Only the socket backends include this, after their own
// socket headers; they open and close the socket themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vdesk::platform::lan_address_detail {

// Binds the UDP socket `s` to 0.0.0.0:0 and connects it to `ip`:`port` (no
// packet is sent), then reads its local address in dotted decimal. `Length`
// is the backend's address-length type.
template <class Length, class Socket>
std::optional<std::string> local_ipv4_toward(Socket s, const std::string& ip, std::uint16_t port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  sockaddr_in local{};
  Length len = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) == 1 &&
      ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return std::string(text);
  return std::nullopt;
}

}  // namespace vdesk::platform::lan_address_detail
