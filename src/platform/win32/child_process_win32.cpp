/*
 * Starts child processes on Windows and owns their handles, which PipeEnd, ChildHandle and
 * ChildJob keep as integers and close. start_piped joins the child to three new pipes,
 * run_inherited waits for the child, and start_with_output_files sends its output to two files;
 * each goes through start_win32_process. A tied child first gets a kill-on-close job, whose handle
 * start_piped hands to the caller and run_inherited holds until its wait ends.
 */
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/win32/kill_on_close.h"
#include "platform/win32/process_win32.h"

namespace vdesk::platform {
namespace {

// Reads the calling thread's last error, so it must come straight after the failed call.
std::string last_error_string() { return os_error_text(GetLastError()); }

// This facility's errors are the system's texts alone.
std::string failure_text(const Win32StartFailure& failure) {
  if (failure.api.empty()) return "the command line is not valid Unicode";
  return os_error_text(failure.code);
}

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// A pipe whose child end alone is inheritable; the parent end never is.
bool make_pipe(bool child_reads, PipeEnd& parent_end, HANDLE& child_end) {
  // Both ends start inheritable; the parent's end is then made non-inheritable, so a child never
  // holds the far end of its own pipe, which would keep a read from seeing the end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  // For standard input (child_reads) the child gets the read end; for an output pipe it gets the
  // write end.
  HANDLE parent = child_reads ? w : r;
  child_end = child_reads ? r : w;
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
  parent_end = PipeEnd(as_native(parent));
  return true;
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A tied child runs in a kill-on-close job of its own.
std::expected<UniqueHandle, std::string> tie_job(ChildTie tie) {
  // A free child gets an empty guard, so the job passed to the start is null.
  if (tie == ChildTie::Free) return UniqueHandle();
  auto job = new_kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  return UniqueHandle(*job);
}

}  // namespace

// For a kill-on-close job, closing its last handle ends every process still in it; zero means
// there is no job.
ChildJob::~ChildJob() {
  if (native_ != 0) CloseHandle(as_handle(native_));
}

std::expected<std::filesystem::path, std::string> system_program(std::string_view name) {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  // The result is the length without the terminator, or the size needed when the buffer is too
  // short, so both zero and anything above MAX_PATH count as failure.
  if (n == 0 || n > MAX_PATH) return std::unexpected(last_error_string());
  return std::filesystem::path(std::wstring(dir, n)) / path_from_utf8(name);
}

std::expected<std::size_t, std::string> PipeEnd::read(std::span<char> buffer) {
  DWORD n = 0;
  // ReadFile counts in DWORD, so one call asks for at most 1 GiB of the buffer.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (ReadFile(as_handle(native_), buffer.data(), want, &n, nullptr)) return n;
  const DWORD e = GetLastError();
  if (e == ERROR_BROKEN_PIPE) return 0;  // every writer has closed its end
  return std::unexpected(os_error_text(e));
}

std::expected<void, std::string> PipeEnd::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // At most 1 MiB goes out per call, and only the n bytes written are dropped, so a partial
    // write continues from where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(as_handle(native_), bytes.data(), chunk, &n, nullptr)) return std::unexpected(last_error_string());
    bytes.remove_prefix(n);
  }
  return {};
}

// Anonymous pipes have no timed read: peek, and read only what has arrived.
PipeEnd::ReadStatus PipeEnd::read_some(std::string& out, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    DWORD available = 0;
    // Any failure to peek, such as a pipe whose writers have all closed, ends the stream.
    if (!PeekNamedPipe(as_handle(native_), nullptr, 0, nullptr, &available, nullptr)) return ReadStatus::End;
    if (available > 0) {
      char buf[65536];
      DWORD n = 0;
      // Asking only for what has arrived keeps ReadFile from blocking; at most 64 KiB is read per
      // call.
      if (!ReadFile(as_handle(native_), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr))
        return ReadStatus::End;
      out.append(buf, n);
      return ReadStatus::Data;
    }
    // The deadline is checked after the first peek, so a zero wait still looks once; otherwise the
    // pipe is polled every 2 ms until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return ReadStatus::Idle;
    Sleep(2);
  }
}

void PipeEnd::close() {
  if (native_ != kClosed) CloseHandle(as_handle(native_));
  native_ = kClosed;
}

ChildHandle::~ChildHandle() {
  if (native_ != kNone) CloseHandle(as_handle(native_));
}

// Waits without limit; on success the handle is closed and native_ becomes kNone, so a later wait
// or poll fails with no process, while a failed wait keeps the handle.
std::expected<std::uint32_t, std::string> ChildHandle::wait() {
  if (native_ == kNone) return std::unexpected(std::string("no process to wait for"));
  const HANDLE h = as_handle(native_);
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error_string());
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return std::unexpected(last_error_string());
  CloseHandle(h);
  native_ = kNone;
  return static_cast<std::uint32_t>(code);
}

std::expected<std::optional<std::uint32_t>, std::string> ChildHandle::poll() {
  if (native_ == kNone) return std::unexpected(std::string("no process to wait for"));
  const HANDLE h = as_handle(native_);
  const DWORD r = WaitForSingleObject(h, 0);
  // Still running: the result is an empty optional, and the handle stays open for the next poll.
  if (r == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
  if (r != WAIT_OBJECT_0) return std::unexpected(last_error_string());
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return std::unexpected(last_error_string());
  CloseHandle(h);
  native_ = kNone;
  return std::optional<std::uint32_t>(code);
}

void ChildHandle::kill_and_wait() {
  if (native_ == kNone) return;
  // The killed process exits with code 1; the wait then collects it and closes the handle.
  TerminateProcess(as_handle(native_), 1);
  (void)wait();
}

std::expected<PipedChild, std::string> start_piped(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments, ChildTie tie) {
  PipedChild child;
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  // Each child end is guarded as soon as it exists, so an early return closes it; after a start
  // the guards close this process's copies, leaving the child as the only holder, so reading its
  // output sees the end when it exits.
  if (!make_pipe(true, child.input, child_in)) return std::unexpected(last_error_string());
  UniqueHandle in_guard(child_in);
  if (!make_pipe(false, child.output, child_out)) return std::unexpected(last_error_string());
  UniqueHandle out_guard(child_out);
  if (!make_pipe(false, child.error, child_err)) return std::unexpected(last_error_string());
  UniqueHandle err_guard(child_err);

  auto job = tie_job(tie);
  if (!job) return std::unexpected(job.error());
  auto started = start_win32_process({.program = program,
                                      .arguments = arguments,
                                      .standard_handles = true,
                                      .input = child_in,
                                      .output = child_out,
                                      .error = child_err,
                                      .job = job->get(),
                                      .refuse_invalid_text = true});
  if (!started) return std::unexpected(failure_text(started.error()));
  child.process = ChildHandle(as_native(started->process));
  // The job leaves its guard for ChildJob, so its life follows the returned PipedChild.
  child.job = ChildJob(as_native(static_cast<HANDLE>(job->release())));
  return child;
}

std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments, ChildTie tie) {
  auto job = tie_job(tie);
  if (!job) return std::unexpected(job.error());
  auto started = start_win32_process(inheriting_start(program, arguments, job->get()));
  if (!started) return std::unexpected(failure_text(started.error()));
  return ChildHandle(as_native(started->process)).wait();  // the job is released after the wait
}

std::expected<ChildHandle, std::string> start_with_output_files(const FileOutputRun& run) {
  // The handles are inheritable so the child can take the files as its standard output and error.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // CREATE_ALWAYS empties an existing file, and the sharing lets others read or remove it
  // meanwhile.
  HANDLE out = CreateFileW(run.output_file.wstring().c_str(), GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return std::unexpected(last_error_string());
  UniqueHandle out_guard(out);
  HANDLE err = CreateFileW(run.error_file.wstring().c_str(), GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) return std::unexpected(last_error_string());
  UniqueHandle err_guard(err);

  // Only the two files, and this process's standard input when it is an
  // inheritable handle, reach the child.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD input_flags = 0;
  // Null (no standard input), INVALID_HANDLE_VALUE, or a handle not marked inheritable leaves the
  // child with no input handle.
  const bool pass_input = input && input != INVALID_HANDLE_VALUE && GetHandleInformation(input, &input_flags) &&
                          (input_flags & HANDLE_FLAG_INHERIT);
  auto started = start_win32_process({.program = run.program,
                                      .arguments = run.arguments,
                                      .working_folder = run.working_folder,
                                      .environment = run.environment,
                                      .standard_handles = true,
                                      .input = pass_input ? input : nullptr,
                                      .output = out,
                                      .error = err});
  if (!started) return std::unexpected(failure_text(started.error()));
  return ChildHandle(as_native(started->process));
}

}  // namespace vdesk::platform
