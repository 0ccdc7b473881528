#include <windows.h>

#include "platform/process_start.h"
#include "platform/win32/process_win32.h"

namespace vdesk::platform {
namespace {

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

std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::filesystem::path& working_folder) {
  auto started = start_win32_process({.program = program, .arguments = arguments, .working_folder = working_folder});
  if (!started) return std::unexpected(started.error().text());
  return std::make_unique<Win32StartedProcess>(started->process, started->pid);
}

}  // namespace vdesk::platform
