#include "platform/posix/process_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "common/detached_thread.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform::posix {

std::uint32_t exit_code_of(int code, int status) {
  if (code == CLD_EXITED) return static_cast<std::uint32_t>(status);
  return 128u + static_cast<std::uint32_t>(status);
}

namespace {

// argv / envp arrays that point into `storage`, ending in nullptr.
std::vector<char*> c_array(const std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (const auto& s : storage) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// move_fd, reset_signals_in_child and report_exec_failure run in a forked
// child before exec, where only async-signal-safe calls are allowed (no
// allocation: another thread may have held the allocator's lock at the fork).

// `fd` becomes `target` without close-on-exec.
bool move_fd(int fd, int target) {
  if (fd == target) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) == target;
}

void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);
}

// Reports errno through the status pipe and ends the child.
[[noreturn]] void report_exec_failure(int write_fd, int error) {
  const auto* bytes = reinterpret_cast<const char*>(&error);
  std::size_t sent = 0;
  while (sent < sizeof error) {
    const ssize_t n = ::write(write_fd, bytes + sent, sizeof error - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// Blocks until the close-on-exec pipe closes (exec succeeded: 0) or carries
// the errno of a failed step in the child (returned).
int read_exec_status(int read_fd) {
  int err = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    const ssize_t n = ::read(read_fd, bytes + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

void wait_for_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The parent-death signal is the one thing posix_spawn cannot arrange: fork,
// set the child up, then exec; a pipe carries a failed step's errno back.
std::expected<pid_t, StartFailure> fork_child(const char* program, char* const* argv, char* const* envp,
                                              const char* folder, const StartOptions& options) {
  // PATH would be searched between fork and exec, which may not allocate.
  if (options.search_path) return std::unexpected(StartFailure{"fork", EINVAL});
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure{"pipe", errno});
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = status_pipe[1];
    ::close(status_pipe[0]);
    if (options.group == StartOptions::Group::Own && ::setpgid(0, 0) != 0) report_exec_failure(report, errno);
    if (options.group == StartOptions::Group::OwnSession && ::setsid() < 0) report_exec_failure(report, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_exec_failure(report, errno);
    if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    reset_signals_in_child();
    for (const auto& [fd, target] : options.moves)
      if (!move_fd(fd, target)) report_exec_failure(report, errno);
    if (folder && ::chdir(folder) != 0) report_exec_failure(report, errno);
    ::execve(program, argv, envp);
    report_exec_failure(report, errno);
  }
  const int fork_error = errno;
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    return std::unexpected(StartFailure{"fork", fork_error});
  }
  const int exec_error = read_exec_status(status_pipe[0]);
  ::close(status_pipe[0]);
  if (exec_error != 0) {
    wait_for_end(pid);
    return std::unexpected(StartFailure{"execve", exec_error});
  }
  return pid;
}

// posix_spawn for everything else: it neither copies this process nor runs
// any of its code in the child, and it reaps a child whose exec failed.
std::expected<pid_t, StartFailure> spawn_child(const char* program, char* const* argv, char* const* envp,
                                               const char* folder, const StartOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An action refused here (a descriptor out of range) would otherwise be
  // left out, and the child started without it.
  int refused = 0;
  for (const auto& [fd, target] : options.moves)
    if (!refused) refused = posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (folder && !refused) refused = posix_spawn_file_actions_addchdir_np(&actions, folder);
  if (refused) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(StartFailure{"posix_spawn", refused});
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.group == StartOptions::Group::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (options.group == StartOptions::Group::OwnSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));
  pid_t pid = 0;
  const int rc = options.search_path ? ::posix_spawnp(&pid, program, &actions, &attr, argv, envp)
                                     : ::posix_spawn(&pid, program, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(StartFailure{"posix_spawn", rc});
  return pid;
}

}  // namespace

std::expected<pid_t, StartFailure> start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, const StartOptions& options) {
  // Everything the child needs is made here, before any fork.
  std::vector<std::string> argv_storage{path_to_utf8(program)};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  const auto argv = c_array(argv_storage);
  std::vector<char*> own_environment;
  if (options.environment) own_environment = c_array(*options.environment);
  char* const* envp = options.environment ? own_environment.data() : environ;
  const std::string folder = options.working_folder ? options.working_folder->string() : std::string();
  const char* folder_c = options.working_folder ? folder.c_str() : nullptr;

  const auto pid = options.ends_with_starter ? fork_child(program.c_str(), argv.data(), envp, folder_c, options)
                                             : spawn_child(program.c_str(), argv.data(), envp, folder_c, options);
  if (pid && options.detached) reap_when_ended(*pid);
  return pid;
}

void reap_when_ended(pid_t pid) {
  start_detached([pid] { wait_for_end(pid); });
}

PolledChild::~PolledChild() {
  if (!reaped_) reap_when_ended(pid_);
}

std::optional<std::uint32_t> PolledChild::wait(std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  if (reaped_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = 1ms;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      code_ = WIFSIGNALED(status) ? 128u + static_cast<std::uint32_t>(WTERMSIG(status))
                                  : static_cast<std::uint32_t>(WEXITSTATUS(status));
      return code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, 20ms);
  }
}

std::optional<std::size_t> count_group_members(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_decimal(entry->d_name, std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0) continue;  // not a process's folder
    auto stat = read_file(std::filesystem::path("/proc") / entry->d_name / "stat");
    if (!stat) continue;  // ended meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(proc);
  return count;
}

}  // namespace vdesk::platform::posix
