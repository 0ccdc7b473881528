#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/posix/posix_process.h"
#include "platform/process_start.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {
namespace {

using namespace std::chrono_literals;

class PosixStartedProcess final : public StartedProcess {
 public:
  explicit PosixStartedProcess(pid_t pid) : pid_(pid) {}
  ~PosixStartedProcess() override {
    // The process keeps running; someone must still reap it.
    if (!reaped_) std::thread([pid = pid_] { waitpid(pid, nullptr, 0); }).detach();
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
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

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder) {
  const std::string exe = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  const posix::SpawnAttributes attr(POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected("start " + exe + " failed: " + os_error_text(static_cast<std::uint32_t>(err)));
  return std::make_unique<PosixStartedProcess>(pid);
}

}  // namespace vdesk::platform
