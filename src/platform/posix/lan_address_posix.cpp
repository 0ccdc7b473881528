/*
 * Opens a UDP socket, lets local_ipv4_toward use it toward ip and port, then closes it.
 */
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/lan_address.h"
#include "platform/lan_address_steps.h"

namespace vdesk::platform {

std::optional<std::string> outgoing_ipv4_address(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The result is held so the socket closes on every path after it was created.
  auto out = lan_address_detail::local_ipv4_toward<socklen_t>(fd, ip, port);
  ::close(fd);
  return out;
}

}  // namespace vdesk::platform
