// Child programs with piped standard streams, started without a console
// window and waited for without a time limit. One implementation per platform
// (platform/win32/child_process_win32.cpp, platform/posix/child_process_posix.cpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::platform {

// The path of a system program such as "wsl.exe": in the system folder on
// Windows (never a search that includes the executable's or the current
// folder), the first executable of that name on PATH elsewhere. The error is
// the system's text.
std::expected<std::filesystem::path, std::string> system_program(std::string_view name);

// One end of a pipe to or from a child. Closed when destroyed.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(std::intptr_t native) : native_(native) {}
  PipeEnd(PipeEnd&& other) noexcept : native_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return native_ != kClosed; }
  // Up to buffer.size() bytes; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);
  enum class ReadStatus { Data, Idle, End };
  // Appends what arrives within `wait`: Data, Idle (nothing yet) or End (end
  // of stream or a read error). Lets a reader be told to stop.
  ReadStatus read_some(std::string& out, std::chrono::milliseconds wait);
  // Every byte, continuing partial writes. A reader that has gone away is an
  // error, never a signal that ends this process.
  std::expected<void, std::string> write_all(std::string_view bytes);
  void close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t release() {
    const auto n = native_;
    native_ = kClosed;
    return n;
  }
  std::intptr_t native_ = kClosed;
};

// A started child. Destroying it without wait() releases the handle and
// leaves the process running (it is still reaped on POSIX).
class ChildHandle {
 public:
  ChildHandle() = default;
  explicit ChildHandle(std::intptr_t native) : native_(native) {}
  ChildHandle(ChildHandle&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  ChildHandle& operator=(ChildHandle&& other) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  // Blocks until the process ends. Its exit code; on POSIX a process ended by
  // a signal gives 128 + the signal number, as shells report it.
  std::expected<std::uint32_t, std::string> wait();
  // Without blocking: the exit code once ended, nullopt while it runs.
  std::expected<std::optional<std::uint32_t>, std::string> poll();
  // Kills it (exit code 1 on Windows) and waits for its end; both outcomes
  // are ignored.
  void kill_and_wait();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;  // pid on POSIX, process HANDLE on Windows
};

// Whether a child may outlive this process. A tied child cannot: on Windows
// it runs in a kill-on-close job that only this process holds (so it ends,
// with anything it started, when the job is released or this process dies);
// on POSIX it gets SIGKILL when the thread that started it ends.
enum class ChildTie { Free, EndsWithParent };

// The job of a tied child on Windows; empty otherwise. Releasing it ends
// whatever still runs in it.
class ChildJob {
 public:
  ChildJob() = default;
  explicit ChildJob(std::intptr_t native) : native_(native) {}
  ChildJob(ChildJob&& other) noexcept : native_(other.native_) { other.native_ = 0; }
  ChildJob& operator=(ChildJob&& other) noexcept;
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;
  ~ChildJob();

 private:
  std::intptr_t native_ = 0;
};

struct PipedChild {
  ChildHandle process;
  PipeEnd input;   // the child's standard input
  PipeEnd output;  // its standard output
  PipeEnd error;   // its standard error
  ChildJob job;    // released first: a tied child does not outlive this value
};

// Starts `program` with `arguments` (without the program itself), the
// inherited environment and working folder, and all three standard streams
// piped. The error is the system's text.
std::expected<PipedChild, std::string> start_piped(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   ChildTie tie = ChildTie::Free);

struct CapturedRun {
  std::uint32_t exit_code = 0;
  std::string output;  // raw bytes of standard output
  std::string error;   // raw bytes of standard error
};

// Runs `program` to its end with an empty standard input, reading both
// outputs side by side so that neither pipe can fill up and stall it.
std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     ChildTie tie = ChildTie::Free);

// A run with a deadline: standard input empty, both outputs read on their
// own threads, the child polled for its end and killed at the deadline.
struct CaptureOptions {
  // None: wait for the end without a limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds poll_interval{50};
  // How long the readers may still take once the child has ended or been
  // killed. A grandchild that inherited the pipes would otherwise hold the
  // call for as long as it lives; past this the bytes read so far are taken.
  std::chrono::milliseconds reader_grace{2000};
  ChildTie tie = ChildTie::Free;
};

struct CaptureFailure {
  enum class Kind { Start, Wait, TimedOut };
  Kind kind = Kind::Start;
  std::string system_text;  // empty for TimedOut
};

std::expected<CapturedRun, CaptureFailure> run_with_deadline(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const CaptureOptions& options);

// Standard handles inherited; waits without a limit. The exit code, or the
// system's text when the program cannot be started.
std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        ChildTie tie = ChildTie::Free);

// Starts `program` in `working_folder` with standard output and error written
// to two files (created or truncated, shared for reading, writing and
// deletion) and standard input inherited. `environment` is the child's whole
// environment as "NAME=value" entries. The error is the system's text; the
// caller removes the files whatever happens.
struct FileOutputRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
  std::vector<std::string> environment;
  std::filesystem::path output_file;
  std::filesystem::path error_file;
};
std::expected<ChildHandle, std::string> start_with_output_files(const FileOutputRun& run);

// How a failing exit code reads in messages: "exit code: 3", or with the
// highest bit set (a Windows status such as an access violation)
// "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t code);

}  // namespace vdesk::platform
