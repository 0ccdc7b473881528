/*
 * Starts a program with administrator rights through the shell's runas verb and reports how the
 * current process stands. start_elevated_process quotes the arguments into one parameter string,
 * lets the shell show the elevation prompt, and wraps the returned process handle in
 * Win32ElevatedProcess, which waits on it with a time-out. system_is_elevated reads the token's
 * elevation flag; administrators_token checks Administrators membership and whether a limited
 * token is linked to an elevated one.
 */
#include <windows.h>
#include <shellapi.h>

#include "common/text.h"
#include "platform/elevate.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW layout of 64-bit Windows");

class Win32ElevatedProcess final : public ElevatedProcess {
 public:
  explicit Win32ElevatedProcess(HANDLE h) : handle_(h) {}
  ~Win32ElevatedProcess() override { CloseHandle(handle_); }

  // The handle stays open until destruction, so a wait after a time-out can
  // still see the end, as on POSIX.
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
    // A time-out or a failed wait gives nullopt; an exit code that cannot be read is returned as
    // 0.
    if (WaitForSingleObject(handle_, wait_ms(timeout)) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle_, &code)) code = 0;
    return static_cast<std::uint32_t>(code);
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::expected<std::unique_ptr<ElevatedProcess>, std::string> elevate_detail::start_elevated_process(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& working_folder, const std::string& label) {
  std::string parameters;
  // Each argument is quoted by quote_windows_arg, and the arguments are joined with single spaces
  // into one parameter string.
  for (const auto& a : arguments) {
    if (!parameters.empty()) parameters.push_back(' ');
    parameters += quote_windows_arg(a);
  }
  // If the wide conversion fails, the parameters are empty and the program starts with no
  // arguments.
  const std::wstring wparameters = to_wide(utf8_lossy(parameters)).value_or(std::wstring());
  const std::wstring file = executable.wstring();
  const std::wstring folder = working_folder ? working_folder->wstring() : std::wstring();

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS asks the shell to return the process handle in hProcess, which
  // Win32ElevatedProcess then owns and closes.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = wparameters.c_str();
  info.lpDirectory = working_folder ? folder.c_str() : nullptr;
  info.nShow = SW_HIDE;
  // Returns once the user has answered the elevation prompt.
  if (!ShellExecuteExW(&info)) {
    const DWORD err = GetLastError();
    // ERROR_CANCELLED means the user declined the prompt, and that case gets its own text.
    if (err == ERROR_CANCELLED) return std::unexpected(std::string("已取消管理员授权"));
    return std::unexpected("启动管理员" + label + "失败（Win32 " + std::to_string(err) + "）");
  }
  // The call can succeed without handing back a process; that is reported as a process that did
  // not start.
  if (!info.hProcess) return std::unexpected("管理员" + label + "进程未启动");
  return std::make_unique<Win32ElevatedProcess>(info.hProcess);
}

bool elevate_detail::system_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

AdministratorsToken administrators_token() {
  AdministratorsToken result;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &admins))
    return result;
  BOOL member = FALSE;
  // With a null token the check uses the caller's own token; in a limited token the Administrators
  // entry is deny-only, so member is then false.
  if (CheckTokenMembership(nullptr, admins, &member)) result.member = member != FALSE;
  FreeSid(admins);

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return result;
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  // Only a limited token has a linked full token; filtered_administrator is set from whether that
  // linked token is elevated.
  if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) && type == TokenElevationTypeLimited) {
    TOKEN_LINKED_TOKEN linked{};
    if (GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) {
      TOKEN_ELEVATION elevation{};
      if (GetTokenInformation(linked.LinkedToken, TokenElevation, &elevation, sizeof elevation, &size))
        result.filtered_administrator = elevation.TokenIsElevated != 0;
      CloseHandle(linked.LinkedToken);
    }
  }
  CloseHandle(token);
  return result;
}

}  // namespace vdesk::platform
