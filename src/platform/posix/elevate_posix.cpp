// Stand-in for the elevation prompt: there is none, so the program is simply
// started as a child with the same rights.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "platform/elevate.h"
#include "platform/posix/posix_process.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {
namespace {

// Set for a program started through the stand-in's "elevation".
constexpr const char* kStandInElevated = "VARNIMOTH_STANDIN_ELEVATED";

class PosixElevatedProcess final : public ElevatedProcess {
 public:
  explicit PosixElevatedProcess(pid_t pid) : pid_(pid) {}
  ~PosixElevatedProcess() override {
    // Closing the "handle" leaves the process running; someone must still reap it.
    if (!reaped_) std::thread([pid = pid_] { waitpid(pid, nullptr, 0); }).detach();
  }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
        return 0u;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

std::expected<StartedElevated, std::string> start_elevated(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::optional<std::filesystem::path>& working_folder,
                                                           const std::string& label) {
  const auto result_path = elevate_detail::new_result_path();
  const auto args = elevate_detail::with_result_file(arguments, result_path);
  const std::string exe = executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (working_folder) posix_spawn_file_actions_addchdir_np(&actions, working_folder->c_str());
  // The child counts as elevated (see system_is_elevated): without that a
  // program that relaunches itself when not elevated would do so forever.
  std::string marker = std::string(kStandInElevated) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const posix::SpawnAttributes attr;
  const int err = posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected("启动管理员" + label + "失败（errno " + std::to_string(err) + "）");
  return StartedElevated{std::make_unique<PosixElevatedProcess>(pid), result_path};
}

bool elevate_detail::system_is_elevated() {
  const char* marker = std::getenv(kStandInElevated);
  return geteuid() == 0 || (marker && std::string_view(marker) == "1");
}

// Stand-in: the elevated process is the administrator; no filtered tokens.
AdministratorsToken administrators_token() { return {elevate_detail::system_is_elevated(), false}; }

}  // namespace vdesk::platform
