/*
 * Wraps started processes as StartedProcess objects that own their process handle and, for bounded
 * runs, a job. start_process starts a program with no handles passed and no job. start_bounded_run
 * starts it inside a job with this process's standard handles, so terminate also reaches what the
 * program started.
 */
#include <windows.h>

#include "platform/process_start.h"
#include "platform/win32/process_win32.h"

namespace vdesk::platform {
namespace {

class Win32StartedProcess final : public StartedProcess {
 public:
  // With a job, what the process starts joins it too: terminate() ends them all.
  Win32StartedProcess(HANDLE h, DWORD pid, HANDLE job = nullptr) : handle_(h), pid_(pid), job_(job) {}
  ~Win32StartedProcess() override {
    CloseHandle(handle_);
    if (job_) CloseHandle(job_);
  }
  std::uint32_t pid() const override { return pid_; }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    // A timeout, a failed wait and an unreadable exit code all give no value.
    if (WaitForSingleObject(handle_, wait_ms(timeout)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
  }

  void terminate() override {
    // A process that has already ended is left alone. Otherwise the job is ended first and then
    // the process itself, each with exit code 1.
    if (WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return;
    if (job_) TerminateJobObject(job_, 1);
    TerminateProcess(handle_, 1);
  }

 private:
  HANDLE handle_;
  DWORD pid_;
  HANDLE job_;
};

}  // namespace

std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::filesystem::path& working_folder) {
  // With no standard handles and no job, the child inherits no handles at all, and its process
  // object owns no job.
  auto started = start_win32_process({.program = program, .arguments = arguments, .working_folder = working_folder});
  if (!started) return std::unexpected(started.error().text());
  // The job argument defaults to null, so the destructor closes only the process handle.
  return std::make_unique<Win32StartedProcess>(started->process, started->pid);
}

std::expected<std::unique_ptr<StartedProcess>, std::string> start_bounded_run(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // A plain job, not kill-on-close: it only lets terminate() reach what the
  // program started; a run that ends in time leaves those as they are.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return std::unexpected(Win32StartFailure{"CreateJobObjectW", GetLastError()}.text());
  auto started = start_win32_process(inheriting_start(program, arguments, job));
  if (!started) {
    // No process object takes the job over, so it is closed here.
    CloseHandle(job);
    return std::unexpected(started.error().text());
  }
  return std::make_unique<Win32StartedProcess>(started->process, started->pid, job);
}

}  // namespace vdesk::platform
