#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/elevate.h"
#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/win32/kill_on_close.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

std::string last_error_string() { return os_error_text(GetLastError()); }

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// A pipe whose child end alone is inheritable; the parent end never is.
bool make_pipe(bool child_reads, PipeEnd& parent_end, HANDLE& child_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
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

// An attribute list naming the only handles a new child inherits, so a child
// started at the same time on another thread never holds another's pipes.
class InheritList {
 public:
  bool build(HANDLE* handles, DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A tied child is created suspended so that it runs nothing outside its job.
struct TiedStart {
  UniqueHandle job;
  DWORD extra_flags = 0;
};

std::expected<TiedStart, std::string> prepare_tie(ChildTie tie) {
  TiedStart start;
  if (tie == ChildTie::Free) return start;
  auto job = new_kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  start.job.reset(*job);
  start.extra_flags = CREATE_SUSPENDED;
  return start;
}

// Puts the new process into the job and lets it run; a process that cannot
// join is ended before its first instruction. Closes the thread handle; on
// failure the process handle too.
std::expected<void, std::string> finish_start(const TiedStart& start, PROCESS_INFORMATION& pi) {
  if (start.job && (!AssignProcessToJobObject(start.job.get(), pi.hProcess) ||
                    ResumeThread(pi.hThread) == static_cast<DWORD>(-1))) {
    const std::string text = last_error_string();
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::unexpected(text);
  }
  CloseHandle(pi.hThread);
  return {};
}

}  // namespace

ChildJob::~ChildJob() {
  if (native_ != 0) CloseHandle(as_handle(native_));
}

std::expected<std::filesystem::path, std::string> system_program(std::string_view name) {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::unexpected(last_error_string());
  return std::filesystem::path(std::wstring(dir, n)) / path_from_utf8(name);
}

std::expected<std::size_t, std::string> PipeEnd::read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (ReadFile(as_handle(native_), buffer.data(), want, &n, nullptr)) return n;
  const DWORD e = GetLastError();
  if (e == ERROR_BROKEN_PIPE) return 0;  // every writer has closed its end
  return std::unexpected(os_error_text(e));
}

std::expected<void, std::string> PipeEnd::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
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
    if (!PeekNamedPipe(as_handle(native_), nullptr, 0, nullptr, &available, nullptr)) return ReadStatus::End;
    if (available > 0) {
      char buf[65536];
      DWORD n = 0;
      if (!ReadFile(as_handle(native_), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr))
        return ReadStatus::End;
      out.append(buf, n);
      return ReadStatus::Data;
    }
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
  TerminateProcess(as_handle(native_), 1);
  (void)wait();
}

std::expected<PipedChild, std::string> start_piped(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments, ChildTie tie) {
  std::string command_line = quote_windows_arg(path_to_utf8(program));
  for (const auto& a : arguments) command_line += " " + quote_windows_arg(a);
  auto wide_command = to_wide(command_line);
  if (!wide_command) return std::unexpected(std::string("the command line is not valid Unicode"));

  PipedChild child;
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  if (!make_pipe(true, child.input, child_in)) return std::unexpected(last_error_string());
  UniqueHandle in_guard(child_in);
  if (!make_pipe(false, child.output, child_out)) return std::unexpected(last_error_string());
  UniqueHandle out_guard(child_out);
  if (!make_pipe(false, child.error, child_err)) return std::unexpected(last_error_string());
  UniqueHandle err_guard(child_err);

  // Only these three handles reach the child, so a child started at the same
  // time on another thread never holds this one's pipes open.
  HANDLE inherit[3] = {child_in, child_out, child_err};
  InheritList list;
  if (!list.build(inherit, 3)) return std::unexpected(last_error_string());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = list.get();
  auto tied = prepare_tie(tie);
  if (!tied) return std::unexpected(tied.error());
  PROCESS_INFORMATION pi{};
  const std::wstring program_wide = program.wstring();
  if (!CreateProcessW(program_wide.c_str(), wide_command->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | tied->extra_flags,
                      nullptr, nullptr, &si.StartupInfo, &pi))
    return std::unexpected(last_error_string());
  if (auto joined = finish_start(*tied, pi); !joined) return std::unexpected(joined.error());
  child.process = ChildHandle(as_native(pi.hProcess));
  child.job = ChildJob(as_native(static_cast<HANDLE>(tied->job.release())));
  return child;
}

std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments, ChildTie tie) {
  std::string command_line = quote_windows_arg(path_to_utf8(program));
  for (const auto& a : arguments) command_line += " " + quote_windows_arg(a);
  auto wide_command = to_wide(utf8_lossy(command_line));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  auto tied = prepare_tie(tie);
  if (!tied) return std::unexpected(tied.error());
  PROCESS_INFORMATION pi{};
  const std::wstring program_wide = program.wstring();
  if (!CreateProcessW(program_wide.c_str(), wide_command->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | tied->extra_flags, nullptr, nullptr, &si, &pi))
    return std::unexpected(last_error_string());
  if (auto joined = finish_start(*tied, pi); !joined) return std::unexpected(joined.error());
  return ChildHandle(as_native(pi.hProcess)).wait();  // the job is released after the wait
}

std::expected<ChildHandle, std::string> start_with_output_files(const FileOutputRun& run) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE out = CreateFileW(run.output_file.wstring().c_str(), GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return std::unexpected(last_error_string());
  UniqueHandle out_guard(out);
  HANDLE err = CreateFileW(run.error_file.wstring().c_str(), GENERIC_WRITE, share, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) return std::unexpected(last_error_string());
  UniqueHandle err_guard(err);

  std::string command_line = quote_windows_arg(path_to_utf8(run.program));
  for (const auto& a : run.arguments) command_line += " " + quote_windows_arg(a);
  auto wide_command = to_wide(utf8_lossy(command_line));
  const std::u16string env = environment_block(run.environment);

  // Only the two files, and this process's standard input when it is an
  // inheritable handle, reach the child.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD input_flags = 0;
  const bool pass_input = input && input != INVALID_HANDLE_VALUE && GetHandleInformation(input, &input_flags) &&
                          (input_flags & HANDLE_FLAG_INHERIT);
  HANDLE inherit[3] = {out, err, input};
  const DWORD inherit_count = pass_input ? 3 : 2;
  InheritList list;
  if (!list.build(inherit, inherit_count)) return std::unexpected(last_error_string());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = pass_input ? input : nullptr;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi{};
  const std::wstring program_wide = run.program.wstring();
  const std::wstring folder = run.working_folder.wstring();
  if (!CreateProcessW(program_wide.c_str(), wide_command->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      const_cast<char16_t*>(env.c_str()), folder.c_str(), &si.StartupInfo, &pi))
    return std::unexpected(last_error_string());
  CloseHandle(pi.hThread);
  return ChildHandle(as_native(pi.hProcess));
}

}  // namespace vdesk::platform
