// A process in a kill-on-close job: the program and everything it starts end
// when the job is closed or when this process ends for any reason.
// Windows: a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, the process
// created suspended and resumed once assigned. POSIX stand-in: the child
// leads its own process group and gets SIGKILL when its parent dies (more
// exactly, when the thread that started it ends: start it from a thread that
// lives as long as the holder). The connector's own children are in the
// group, so closing the job ends them too; only a killed host leaves them
// behind on POSIX, where nothing of the host runs any more.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdesk::platform {

// A started process and its job, both owned. Destroying it closes the job,
// which ends every process still in it.
// The code of a process that has not ended, as Windows reports it.
inline constexpr std::uint32_t kStillActive = 259;

class JobProcess {
 public:
  virtual ~JobProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // The exit code once the process has ended; nullopt while it runs. When
  // the system can no longer tell (the wait itself fails), the still-active
  // code 259: a failure to the caller, never a clean exit and never a spin.
  virtual std::optional<std::uint32_t> exit_code() = 0;
  // Waits up to `timeout` for the process (not the job) to end.
  virtual std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) = 0;
  // Ends every process in the job with the exit code.
  virtual std::expected<void, std::string> terminate(std::uint32_t exit_code) = 0;
  // Processes of the job that still run; nullopt when the system cannot tell.
  virtual std::optional<std::size_t> active_processes() = 0;
};

struct JobSpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
  // "NAME=value" entries, already in the order the child gets them.
  std::vector<std::string> environment;
  // Standard output and error are appended to this file (created when
  // absent); standard input is none.
  std::filesystem::path log_file;
};

// An empty job; processes are put into it by spawn.
class KillOnCloseJob {
 public:
  virtual ~KillOnCloseJob() = default;
  // Starts the program inside the job and hands the job over to the result.
  // Errors are the system's texts ("CreateProcessW failed: Win32 error 2";
  // the log file's own I/O error text alone); nothing is left running then.
  virtual std::expected<std::unique_ptr<JobProcess>, std::string> spawn(const JobSpawnRequest& request) && = 0;
};

std::expected<std::unique_ptr<KillOnCloseJob>, std::string> create_kill_on_close_job();

// The entries as a CreateProcessW Unicode environment block: each entry ends
// with one zero unit, and the block with one more. Invalid UTF-8 becomes U+FFFD.
std::u16string environment_block(const std::vector<std::string>& entries);

}  // namespace vdesk::platform
