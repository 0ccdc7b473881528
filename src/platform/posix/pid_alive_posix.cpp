#include <signal.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/pid_alive.h"

namespace vdesk::platform {

bool pid_alive(std::uint32_t pid, Unopenable denied) {
  if (pid == 0 || pid > 0x7fffffffu) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && (errno != EPERM || denied == Unopenable::gone)) return false;
  // A zombie has ended; only its parent has not collected it yet.
  auto stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ||
         ((*stat)[close + 2] != 'Z' && (*stat)[close + 2] != 'X');
}

}  // namespace vdesk::platform
