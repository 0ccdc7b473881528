// Stand-in for job objects: the child leads its own process group, which
// stands for the job, and gets SIGKILL when the thread that started it ends
// (the host's loop thread lives as long as the host). Closing the job kills
// the group. The group leader is left unreaped (a zombie) until the job is
// closed, so its id cannot be reused while the group is signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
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
    const auto pid = posix::start(request.program, request.arguments,
                                  {.moves = {{null_in, 0}, {log, 1}, {log, 2}},
                                   .working_folder = request.working_folder.empty()
                                                         ? std::nullopt
                                                         : std::optional<std::filesystem::path>(request.working_folder),
                                   .environment = request.environment,
                                   .group = posix::StartOptions::Group::Own,
                                   .ends_with_starter = true});
    ::close(log);
    ::close(null_in);
    if (!pid) return std::unexpected(std::string(pid.error().step) + " failed: " + errno_text(pid.error().error));
    return std::make_unique<PosixJobProcess>(*pid);
  }
};

}  // namespace

std::expected<std::unique_ptr<KillOnCloseJob>, std::string> create_kill_on_close_job() {
  return std::make_unique<PosixJob>();
}

}  // namespace vdesk::platform
