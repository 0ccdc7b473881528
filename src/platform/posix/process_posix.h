// Helpers of the POSIX job backend.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

// What a posix_spawn child gets besides its program and arguments.
struct SpawnSetup {
  std::vector<std::pair<int, int>> moves{};               // (descriptor, standard stream) pairs
  std::optional<std::filesystem::path> working_folder{};  // none: this process's
  char* const* environment = nullptr;                     // null: this process's own
  short extra_flags = 0;                                  // added to SpawnAttributes
};

// The posix_spawn of every child started by its path (argv[0] is that path)
// that needs nothing posix_spawn cannot arrange: the child's pid, or the
// error number of what failed. Elsewhere: open_url's xdg-open, looked up on
// PATH (posix_spawnp), and the children tied to their starter's life (the
// tied children, the job's process), which are forked.
std::expected<pid_t, int> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const SpawnSetup& setup = {});

// A started child waited for by polling. Dropped before it was reaped, it is
// reaped by a thread of its own, since the child itself runs on.
class PolledChild {
 public:
  explicit PolledChild(pid_t pid) : pid_(pid) {}
  ~PolledChild();
  PolledChild(const PolledChild&) = delete;
  PolledChild& operator=(const PolledChild&) = delete;
  pid_t pid() const { return pid_; }
  // The exit code once ended (128 + the signal that ended it), the same on
  // every later call; nullopt while it runs after `timeout` or when the wait
  // fails.
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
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
