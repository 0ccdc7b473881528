#include "platform/posix/process_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform::posix {

std::uint32_t exit_code_of(int code, int status) {
  if (code == CLD_EXITED) return static_cast<std::uint32_t>(status);
  return 128u + static_cast<std::uint32_t>(status);
}

std::vector<char*> c_array(const std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (const auto& s : storage) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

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

SpawnAttributes::SpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setsigmask(&attr_, &empty);
  posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

std::expected<pid_t, int> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const SpawnSetup& setup) {
  std::vector<std::string> storage{path_to_utf8(program)};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  const auto argv = c_array(storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [fd, target] : setup.moves) posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (setup.working_folder) posix_spawn_file_actions_addchdir_np(&actions, setup.working_folder->c_str());
  const SpawnAttributes attr(setup.extra_flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(),
                               setup.environment ? setup.environment : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

PolledChild::~PolledChild() {
  if (!reaped_) std::thread([pid = pid_] { waitpid(pid, nullptr, 0); }).detach();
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

void report_exec_failure(int write_fd, int error) {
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
