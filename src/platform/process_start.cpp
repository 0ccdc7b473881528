/*
 * Polls pid_alive every 50 ms until the process is gone or the deadline passes; pid 0 counts as
 * already ended.
 */
#include "platform/process_start.h"

#include <thread>

#include "platform/pid_alive.h"

namespace vdesk::platform {

bool wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  if (pid == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!pid_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vdesk::platform
