// Programs started to outlive this process (the updater, a restarted
// program, a hook run), and waiting for a process this one did not start.
// No console window on Windows; the POSIX child leads a session of its own,
// so the end of this process or its group does not take it along.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdesk::platform {

// A started process. Destroying the handle leaves the process running.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // The exit code once ended (128 + signal for a POSIX signal); nullopt when
  // it still runs after `timeout` or the wait failed.
  virtual std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) = 0;
  // Ends it at once (on POSIX with the process group it leads); nothing when
  // it has ended already.
  virtual void terminate() = 0;
};

// Standard handles and environment inherited. The system's text when the
// program cannot be started.
std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::filesystem::path& working_folder);

// A run that the caller waits for with a limit of its own: standard handles,
// environment and working folder inherited. Its terminate() ends the program
// and what it started (on Windows a job holds them, no more than that: they
// run on when the handle goes; on POSIX the process group it leads).
std::expected<std::unique_ptr<StartedProcess>, std::string> start_bounded_run(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

// True once no process with this id runs (also when none ever did); false
// when it still runs after `timeout`.
bool wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

}  // namespace vdesk::platform
