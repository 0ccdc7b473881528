// Helpers of the POSIX job backend.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdesk::platform::posix {

// Exit code from a waitid() record: the code of a normal exit, 128 + the
// signal of a process that a signal ended (as a shell shows it).
std::uint32_t exit_code_of(int code, int status);

// argv / envp arrays that point into `storage`, ending in nullptr.
std::vector<char*> c_array(const std::vector<std::string>& storage);

// For use between fork and exec: `fd` becomes `target` without close-on-exec.
bool move_fd(int fd, int target);

// After fork: signal mask and SIGPIPE back to defaults (this program ignores
// SIGPIPE for itself; children must not inherit that).
void reset_signals_in_child();

// The posix_spawn attributes of every child of this program: the same reset
// as above, plus `extra_flags` (such as POSIX_SPAWN_SETSID).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short extra_flags = 0);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Blocks until the close-on-exec pipe closes (exec succeeded: 0) or carries
// the errno of a failed step in the child (returned).
int read_exec_status(int read_fd);
// Child side: reports errno through the pipe and ends the child.
[[noreturn]] void report_exec_failure(int write_fd, int error);

// Non-zombie processes whose process group is `pgid` (from /proc); nullopt
// when /proc cannot be read.
std::optional<std::size_t> count_group_members(pid_t pgid);

}  // namespace vdesk::platform::posix
