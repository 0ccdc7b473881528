#include <windows.h>

#include <algorithm>

#include "common/text.h"
#include "platform/elevate.h"
#include "platform/process_start.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

DWORD wait_ms(std::chrono::milliseconds timeout) {
  // INFINITE is 0xFFFFFFFF: a longer wait is cut just below it.
  return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0xFFFFFFFELL));
}

class Win32StartedProcess final : public StartedProcess {
 public:
  Win32StartedProcess(HANDLE h, DWORD pid) : handle_(h), pid_(pid) {}
  ~Win32StartedProcess() override { CloseHandle(handle_); }
  std::uint32_t pid() const override { return pid_; }

  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    if (WaitForSingleObject(handle_, wait_ms(timeout)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
  }

  void terminate() override {
    if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) TerminateProcess(handle_, 1);
  }

 private:
  HANDLE handle_;
  DWORD pid_;
};

}  // namespace

std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder) {
  std::string line = quote_windows_arg(path_to_utf8(program));
  for (const auto& a : arguments) line += " " + quote_windows_arg(a);
  std::wstring wline = to_wide(utf8_lossy(line)).value_or(std::wstring());
  const std::wstring app = program.wstring();
  const std::wstring folder = working_folder.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), wline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si, &pi))
    return std::unexpected("CreateProcessW failed: Win32 error " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  return std::make_unique<Win32StartedProcess>(pi.hProcess, pi.dwProcessId);
}

}  // namespace vdesk::platform
