#include <windows.h>

#include <algorithm>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/elevate.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

using namespace child_detail;

// Anonymous pipes have no timed read: peek, and read only what has arrived,
// so a reader can always be told to stop.
class Win32Pipe final : public OutputPipe {
 public:
  explicit Win32Pipe(HANDLE h) : h_(h) {}
  ~Win32Pipe() override { CloseHandle(h_); }

  ReadStatus read_some(std::string& out, std::chrono::milliseconds wait) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr)) return ReadStatus::End;
      if (available > 0) {
        char buf[65536];
        DWORD n = 0;
        if (!ReadFile(h_, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) return ReadStatus::End;
        out.append(buf, n);
        return ReadStatus::Data;
      }
      if (std::chrono::steady_clock::now() >= deadline) return ReadStatus::Idle;
      Sleep(2);
    }
  }

 private:
  HANDLE h_;
};

class Win32Child final : public CapturedChild {
 public:
  explicit Win32Child(HANDLE process) : process_(process) {}
  ~Win32Child() override { CloseHandle(process_); }

  std::expected<std::optional<std::uint32_t>, std::string> poll() override {
    const DWORD r = WaitForSingleObject(process_, 0);
    if (r == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
    if (r != WAIT_OBJECT_0) return std::unexpected(last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::unexpected(last_error_text());
    return std::optional<std::uint32_t>(code);
  }

  void kill_and_wait() override {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
  }

 private:
  HANDLE process_;
};

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string line = quote_windows_arg(path_to_utf8(program));
  for (const auto& a : arguments) line += " " + quote_windows_arg(a);
  return to_wide(utf8_lossy(line)).value_or(std::wstring());
}

// Creates the process with the given standard handles (inheritable); returns
// the process handle, or the system's text.
std::expected<HANDLE, std::string> create(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                          HANDLE in, HANDLE out, HANDLE err) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = command_line(program, arguments);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &info))
    return std::unexpected(last_error_text());
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

std::expected<StartedChild, std::string> child_detail::start_captured(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& arguments,
                                                                      bool empty_stdin) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr, in = GetStdHandle(STD_INPUT_HANDLE);
  auto close_all = [&] {
    for (HANDLE h : {out_r, out_w, err_r, err_w})
      if (h) CloseHandle(h);
  };
  if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    const std::string text = last_error_text();
    close_all();
    return std::unexpected(text);
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = nullptr;
  if (empty_stdin) {
    null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    in = null_in == INVALID_HANDLE_VALUE ? nullptr : null_in;
  }
  auto process = create(program, arguments, in, out_w, err_w);
  if (null_in && null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  CloseHandle(out_w);
  CloseHandle(err_w);
  out_w = err_w = nullptr;
  if (!process) {
    close_all();
    return std::unexpected(process.error());
  }
  return StartedChild{std::make_unique<Win32Child>(*process), std::make_unique<Win32Pipe>(out_r),
                      std::make_unique<Win32Pipe>(err_r)};
}

std::expected<std::uint32_t, std::string> run_inherited(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments) {
  auto process = create(program, arguments, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                        GetStdHandle(STD_ERROR_HANDLE));
  if (!process) return std::unexpected(process.error());
  WaitForSingleObject(*process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(*process, &code)) code = 0;
  CloseHandle(*process);
  return static_cast<std::uint32_t>(code);
}

}  // namespace vdesk::platform
