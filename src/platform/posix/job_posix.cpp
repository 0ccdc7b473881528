// Stand-in for job objects: the child leads its own process group, which
// stands for the job, and gets SIGKILL when the thread that started it ends
// (the host's loop thread lives as long as the host). Closing the job kills
// the group. The group leader is left unreaped (a zombie) until the job is
// closed, so its id cannot be reused while the group is signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/posix/process_posix.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

std::string errno_text(int e) { return error_text(std::error_code(e, std::generic_category())); }

// Sleeps until the process has ended or `limit` has passed, without waking
// meanwhile (an idle host waits like this for most of its life). False when
// the kernel offers no process descriptor; the caller then polls.
bool sleep_until_exit(pid_t pid, std::chrono::milliseconds limit) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  (void)::poll(&ready, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return true;
#else
  return false;
#endif
}

class PosixJobProcess final : public JobProcess {
 public:
  explicit PosixJobProcess(pid_t pid) : pid_(pid) {}
  ~PosixJobProcess() override {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::optional<std::uint32_t> exit_code() override {
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie, so the group id stays ours.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return std::nullopt;
      return kStillActive;
    }
    if (info.si_pid == 0) return std::nullopt;
    return posix::exit_code_of(info.si_code, info.si_status);
  }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto code = exit_code()) return code;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (!sleep_until_exit(pid_, left))
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
  }

  std::expected<void, std::string> terminate(std::uint32_t) override {
    // A signal stands for the exit code here; the group may already be empty.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected("kill failed: " + errno_text(errno));
    return {};
  }

  std::optional<std::size_t> active_processes() override { return posix::count_group_members(pid_); }

 private:
  pid_t pid_;
};

class PosixJob final : public KillOnCloseJob {
 public:
  std::expected<std::unique_ptr<JobProcess>, std::string> spawn(const JobSpawnRequest& request) && override {
    const int log = ::open(request.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log < 0) return std::unexpected(errno_text(errno));
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) {
      const int e = errno;
      ::close(log);
      return std::unexpected(errno_text(e));
    }
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(log);
      ::close(null_in);
      return std::unexpected("pipe failed: " + errno_text(e));
    }

    std::vector<std::string> argv_storage{request.program.string()};
    argv_storage.insert(argv_storage.end(), request.arguments.begin(), request.arguments.end());
    const auto argv = posix::c_array(argv_storage);
    const auto envp = posix::c_array(request.environment);
    const std::string program = request.program.string();
    const std::string folder = request.working_folder.string();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(status_pipe[0]);
      if (::setpgid(0, 0) != 0) posix::report_exec_failure(status_pipe[1], errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) posix::report_exec_failure(status_pipe[1], errno);
      if (::getppid() != parent) ::_exit(127);  // the host is already gone
      posix::reset_signals_in_child();
      if (!posix::move_fd(null_in, 0) || !posix::move_fd(log, 1) || !posix::move_fd(log, 2))
        posix::report_exec_failure(status_pipe[1], errno);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) posix::report_exec_failure(status_pipe[1], errno);
      ::execve(program.c_str(), argv.data(), envp.data());
      posix::report_exec_failure(status_pipe[1], errno);
    }
    const int fork_error = errno;
    ::close(status_pipe[1]);
    ::close(log);
    ::close(null_in);
    if (pid < 0) {
      ::close(status_pipe[0]);
      return std::unexpected("fork failed: " + errno_text(fork_error));
    }
    const int exec_error = posix::read_exec_status(status_pipe[0]);
    ::close(status_pipe[0]);
    if (exec_error != 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected("execve failed: " + errno_text(exec_error));
    }
    return std::make_unique<PosixJobProcess>(pid);
  }
};

}  // namespace

std::expected<std::unique_ptr<KillOnCloseJob>, std::string> create_kill_on_close_job() {
  return std::make_unique<PosixJob>();
}

}  // namespace vdesk::platform
