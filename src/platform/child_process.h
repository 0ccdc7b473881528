// Short child programs: run with standard output and error captured through
// two pipes (one reader thread each), polled for exit, killed at a deadline;
// or run with the standard handles inherited and waited for. No console
// window on Windows.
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

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t exit_code = 0;  // as the system reports it
};

struct CaptureOptions {
  // Standard input empty (the null device) instead of this process's own.
  bool empty_stdin = false;
  // None: wait for the end without a limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds poll_interval{50};
  // How long the readers may still take once the child has ended or been
  // killed. A grandchild that inherited the pipes would otherwise hold the
  // call for as long as it lives; past this the bytes read so far are taken.
  std::chrono::milliseconds reader_grace{2000};
};

struct CaptureFailure {
  enum class Kind { Start, Wait, TimedOut };
  Kind kind = Kind::Start;
  std::string system_text;  // empty for TimedOut
};

std::expected<CommandOutput, CaptureFailure> run_captured(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments,
                                                          const CaptureOptions& options = {});

// Standard handles inherited; waits without a limit. The exit code, or the
// system's text when the program cannot be started.
std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments);

// What the two backends provide to run_captured.
namespace child_detail {

enum class ReadStatus { Data, Idle, End };

// The read end of one output pipe.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Appends what arrives within `wait`: Data, Idle (nothing yet) or End
  // (end of stream or a read error).
  virtual ReadStatus read_some(std::string& out, std::chrono::milliseconds wait) = 0;
};

class CapturedChild {
 public:
  virtual ~CapturedChild() = default;  // releases the handles; the child is not killed
  // The exit code once ended, nullopt while running, or the system's text
  // when the poll fails.
  virtual std::expected<std::optional<std::uint32_t>, std::string> poll() = 0;
  // Kills the child (exit code 1 on Windows) and waits for its end; both
  // outcomes are ignored.
  virtual void kill_and_wait() = 0;
};

struct StartedChild {
  std::unique_ptr<CapturedChild> child;
  std::unique_ptr<OutputPipe> out;
  std::unique_ptr<OutputPipe> err;
};

std::expected<StartedChild, std::string> start_captured(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments, bool empty_stdin);

}  // namespace child_detail
}  // namespace vdesk::platform
