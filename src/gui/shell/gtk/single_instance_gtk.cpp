#include "gui/shell/gtk/single_instance_gtk.h"

#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/detached_thread.h"
#include "gui/shell/handover.h"

namespace vdesk::shell::gtk {
namespace {

constexpr std::size_t kMaxHandover = 1 << 20;

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leading NUL: an abstract name, gone with the process that holds it.
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands over to the holder of the name: true once it has acknowledged.
bool hand_over(const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len;
  const sockaddr_un addr = abstract_address(name, len);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && peer_is_same_user(fd);
  if (ok) {
    set_timeout(fd, 5);
    ok = write_all(fd, encode_handover({args, cwd})) && ::shutdown(fd, SHUT_WR) == 0;
    char ack = 0;
    ok = ok && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string single_instance_name(std::string_view identifier, unsigned uid, std::string_view display) {
  return std::string(identifier) + "-" + std::to_string(uid) + "-" + std::string(display);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::pair<SingleInstanceGuard::Outcome, std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::claim(
    const std::string& name, const std::vector<std::string>& args, const std::string& cwd, Handler handler) {
  // Two tries: the holder may end between our bind and our connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    socklen_t len;
    const sockaddr_un addr = abstract_address(name, len);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
      std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
      guard->fd_ = fd;
      // The thread keeps its own copies: it may outlive the guard by a moment.
      start_detached([fd, h = std::make_shared<Handler>(std::move(handler))] { serve(fd, *h); });
      return {Outcome::first, std::move(guard)};
    }
    ::close(fd);
    if (hand_over(name, args, cwd)) return {Outcome::handed_over, nullptr};
  }
  // The name is held by something that does not answer as we do (another
  // user's process, say): run without a guard rather than not at all.
  return {Outcome::first, nullptr};
}

void SingleInstanceGuard::serve(int listen_fd, const Handler& handler) {
  for (;;) {
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!peer_is_same_user(conn)) {
      ::close(conn);
      continue;
    }
    set_timeout(conn, 5);
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0 && data.size() < kMaxHandover) data.append(buf, n);
    write_all(conn, "1");
    ::close(conn);
    auto [args, cwd] = decode_handover(data);
    if (handler) handler(std::move(args), std::move(cwd));
  }
}

}  // namespace vdesk::shell::gtk
