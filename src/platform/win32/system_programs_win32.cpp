/*
 * Finds programs in the system directory and runs one with its output captured. run_captured
 * quotes the command line and gives the child NUL as input and two pipes as output and error. It
 * then closes the parent's write ends and reads both pipes to their end before it waits for the
 * exit code.
 */
#include <windows.h>

#include <thread>

#include "platform/elevate.h"
#include "platform/system.h"
#include "platform/system_programs.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

void drain(HANDLE pipe, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

std::optional<std::filesystem::path> system_program_path(std::string_view name) {
  wchar_t dir[MAX_PATH];
  const UINT len = GetSystemDirectoryW(dir, MAX_PATH);
  // A length of MAX_PATH or more is the size the path would need, not a path that fit.
  if (len == 0 || len >= MAX_PATH) return std::nullopt;
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  // For example, name "foo" gives "<system directory>\foo.exe".
  return std::filesystem::path(std::wstring(dir, len)) / (*wide_name + L".exe");
}

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  const auto program_utf8 = path_to_utf8(program);
  std::string line = quote_windows_arg(program_utf8);
  for (const auto& a : args) line += " " + quote_windows_arg(a);
  auto wide_line = to_wide(line);
  if (!wide_line) return std::unexpected(win32_error_text(ERROR_NO_UNICODE_TRANSLATION));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
    return std::unexpected(last_error_text());
  // Only the child's ends stay inheritable, so a process started elsewhere with full inheritance
  // does not get the read ends.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  // NUL is opened inheritable through the same attributes and serves as the child's standard
  // input.
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (null_in.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());

  // Only these three handles go to the child, so a run on another thread
  // cannot keep our pipes open by inheriting them.
  HANDLE inherited[3] = {null_in.h, out_write.h, err_write.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(last_error_text());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return std::unexpected(last_error_text());

  STARTUPINFOEXW si{};
  // The extended size is used because an attribute list goes with it.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  const std::wstring app = program.wstring();
  if (!CreateProcessW(app.c_str(), wide_line->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &si.StartupInfo, &pi))
    return std::unexpected(last_error_text());
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  // The parent's write ends must close, or the pipes never report their end and drain blocks after
  // the child exits.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  CapturedRun run;
  // Reading both pipes at once means a child that fills its error pipe while output is being read
  // does not stall both sides.
  std::thread err_reader([&] { drain(err_read.h, run.stderr_bytes); });
  drain(out_read.h, run.stdout_bytes);
  err_reader.join();
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  // When the exit code cannot be read, exit_code keeps the value CapturedRun gives it by default.
  if (GetExitCodeProcess(process.h, &code)) run.exit_code = code;
  return run;
}

}  // namespace vdesk::platform
