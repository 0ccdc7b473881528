// The POSIX process start and what its callers share.
#pragma once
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

// How start() sets a child up besides its program and arguments.
struct StartOptions {
  // (descriptor, number in the child) pairs: the descriptor becomes that
  // number in the child, without close-on-exec.
  std::vector<std::pair<int, int>> moves{};
  std::optional<std::filesystem::path> working_folder{};  // none: this process's
  // The child's whole environment as "NAME=value" entries; none: this
  // process's own.
  std::optional<std::vector<std::string>> environment{};
  enum class Group { Inherited, Own, OwnSession };
  Group group = Group::Inherited;  // Own leads a new process group, OwnSession a new session
  // SIGKILL when the thread that started it ends (Linux's parent-death
  // signal; the starting thread must outlive whoever relies on the child).
  bool ends_with_starter = false;
  // A program that names no folder is looked up on PATH.
  bool search_path = false;
  // Nobody waits for the child: it is handed to reap_when_ended() at once.
  bool detached = false;
};

// What failed: `step` is "pipe", "fork", "execve" (any step of the child
// before its program runs) or "posix_spawn"; `error` its error number.
struct StartFailure {
  const char* step = "";
  int error = 0;
};

// The one process start of this program on POSIX: every child is started
// here, by its path (argv[0] is that path). The child's signal mask is empty
// and SIGPIPE back at its default (this program ignores SIGPIPE for itself;
// children must not inherit that). A program that cannot be started is an
// error here, never a child that ends with 127, and leaves no zombie. The
// child's pid, which the caller waits for (unless `detached`).
std::expected<pid_t, StartFailure> start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, const StartOptions& options = {});

// The one reaper: a thread of its own waits for the child's end, so a child
// that nobody waits for any more leaves no zombie.
void reap_when_ended(pid_t pid);

// A started child waited for by polling. Dropped before it was reaped, it is
// handed to reap_when_ended(), since the child itself runs on.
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

// Non-zombie processes whose process group is `pgid` (from /proc); nullopt
// when /proc cannot be read.
std::optional<std::size_t> count_group_members(pid_t pgid);

}  // namespace vdesk::platform::posix
