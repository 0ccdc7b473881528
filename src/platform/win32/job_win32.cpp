/*
 * Runs a child under a job that ends every process in it once the job's last handle closes.
 * create_kill_on_close_job wraps a fresh job in a Win32Job. Its spawn can be called only on an
 * rvalue: it opens the log file, starts the child inside the job with that file as both output and
 * error, and passes the job handle to the returned Win32JobProcess. That object then owns both the
 * process handle and the job handle, so destroying it ends the child and whatever the child
 * started.
 */
#include <windows.h>

#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/win32/kill_on_close.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144, "extended limit record of 64-bit Windows");

// Builds text such as "TerminateJobObject failed: Win32 error 5".
std::string win32_failure(const char* api, DWORD code) {
  return std::string(api) + " failed: Win32 error " + std::to_string(code);
}

class Win32JobProcess final : public JobProcess {
 public:
  Win32JobProcess(HANDLE process, HANDLE job, DWORD pid) : process_(process), job_(job), pid_(pid) {}
  ~Win32JobProcess() override {
    CloseHandle(process_);
    CloseHandle(job_);  // kill-on-close ends what is still in the job
  }

  std::uint32_t pid() const override { return pid_; }

  std::optional<std::uint32_t> exit_code() override { return wait(std::chrono::milliseconds(0)); }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    const DWORD waited = WaitForSingleObject(process_, wait_ms(timeout));
    // A wait that fails reads as an ended process with the still-active code, not as one still
    // running.
    if (waited == WAIT_FAILED) return static_cast<std::uint32_t>(STILL_ACTIVE);
    if (waited != WAIT_OBJECT_0) return std::nullopt;
    // An ended process whose code cannot be read: the still-active code, which
    // holders treat as a failure, never as a clean exit.
    DWORD code = STILL_ACTIVE;
    if (!GetExitCodeProcess(process_, &code)) code = STILL_ACTIVE;
    return static_cast<std::uint32_t>(code);
  }

  std::expected<void, std::string> terminate(std::uint32_t code) override {
    // Ends every process in the job, including those the child started, with the given exit code.
    if (!TerminateJobObject(job_, code)) return std::unexpected(win32_failure("TerminateJobObject", GetLastError()));
    return {};
  }

  // Counts the processes the job holds right now; gives no value when the query fails.
  std::optional<std::size_t> active_processes() override {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
      return std::nullopt;
    return static_cast<std::size_t>(info.ActiveProcesses);
  }

 private:
  HANDLE process_;
  HANDLE job_;
  DWORD pid_;
};

class Win32Job final : public KillOnCloseJob {
 public:
  explicit Win32Job(HANDLE job) : job_(job) {}
  ~Win32Job() override {
    if (job_) CloseHandle(job_);
  }

  // On success the job moves into the returned process; on failure this object still owns it.
  std::expected<std::unique_ptr<JobProcess>, std::string> spawn(const JobSpawnRequest& request) && override {
    const std::wstring log_path = request.log_file.wstring();
    // FILE_APPEND_DATA puts every write at the end of the file, and OPEN_ALWAYS creates a missing
    // log but keeps an existing one. The share flags let other code read, write, rename or delete
    // the file while the child runs.
    HANDLE out = CreateFileW(log_path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
    HANDLE err = nullptr;
    // A second, separate handle to the same file serves as standard error.
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      const std::string text = last_error_text();
      CloseHandle(out);
      return std::unexpected(text);
    }
    // Both handles are made without inheritance and marked inheritable only here, because
    // start_win32_process passes on only inheritable handles.
    if (!SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      const DWORD code = GetLastError();
      CloseHandle(out);
      CloseHandle(err);
      return std::unexpected(win32_failure("SetHandleInformation", code));
    }

    auto started = start_win32_process({.program = request.program,
                                        .arguments = request.arguments,
                                        .working_folder = request.working_folder,
                                        .environment = request.environment,
                                        .standard_handles = true,
                                        .output = out,
                                        .error = err,
                                        .job = job_});
    // The started child holds its own copies, and a failed start needs none, so the parent's
    // copies close in both cases.
    CloseHandle(out);
    CloseHandle(err);
    if (!started) return std::unexpected(started.error().text());
    // Clearing job_ stops the destructor from closing the handle that the process object now owns.
    HANDLE job = job_;
    job_ = nullptr;
    return std::make_unique<Win32JobProcess>(started->process, job, started->pid);
  }

 private:
  HANDLE job_;
};

}  // namespace

// The limits record starts zeroed, so kill-on-close is the only limit set. A failed set closes the
// job before the error returns.
std::expected<HANDLE, std::string> new_kill_on_close_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return std::unexpected(win32_failure("CreateJobObjectW", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD code = GetLastError();
    CloseHandle(job);
    return std::unexpected(win32_failure("SetInformationJobObject", code));
  }
  return job;
}

// The handle goes straight into Win32Job, which closes it unless a spawn hands it on.
std::expected<std::unique_ptr<KillOnCloseJob>, std::string> create_kill_on_close_job() {
  auto job = new_kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  return std::make_unique<Win32Job>(*job);
}

}  // namespace vdesk::platform
