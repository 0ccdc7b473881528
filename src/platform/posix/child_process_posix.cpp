#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process.h"
#include "platform/posix/posix_process.h"
#include "platform/os_error.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {
namespace {

using namespace child_detail;

std::string errno_text(int e) { return error_text(std::error_code(e, std::generic_category())); }

class PosixPipe final : public OutputPipe {
 public:
  explicit PosixPipe(int fd) : fd_(fd) {}
  ~PosixPipe() override { ::close(fd_); }

  ReadStatus read_some(std::string& out, std::chrono::milliseconds wait) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadStatus::Idle;
    if (ready < 0) return ReadStatus::End;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStatus::Idle;
    if (n <= 0) return ReadStatus::End;
    out.append(buf, static_cast<std::size_t>(n));
    return ReadStatus::Data;
  }

 private:
  int fd_;
};

class PosixChild final : public CapturedChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
  }

  std::expected<std::optional<std::uint32_t>, std::string> poll() override {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno_text(errno));
    if (r == 0) return std::optional<std::uint32_t>();
    reaped_ = true;
    return std::optional<std::uint32_t>(posix::exit_code_of(status));
  }

  void kill_and_wait() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// posix_spawn with the signal mask and SIGPIPE back to defaults; an exec
// failure comes back as its errno.
int spawn(pid_t& pid, const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  const auto argv = posix::c_array(storage);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int e = ::posix_spawn(&pid, program.c_str(), actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return e;
}

}  // namespace

std::expected<StartedChild, std::string> child_detail::start_captured(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& arguments,
                                                                      bool empty_stdin) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (empty_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int e = spawn(pid, program, arguments, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (e != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(errno_text(e));
  }
  return StartedChild{std::make_unique<PosixChild>(pid), std::make_unique<PosixPipe>(out[0]),
                      std::make_unique<PosixPipe>(err[0])};
}

std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments) {
  pid_t pid = 0;
  const int e = spawn(pid, program, arguments, nullptr);
  if (e != 0) return std::unexpected(errno_text(e));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  return posix::exit_code_of(status);
}

}  // namespace vdesk::platform
