/*
 * Turns Win32 error codes into text: the system's message, or a module's message, with trailing
 * line ends trimmed and the code added after it.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {

std::string win32_message(unsigned long code, void* module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* msg = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into msg, which is
  // why &msg is cast. n counts characters without the terminator.
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  if (n && msg) {
    text = utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(msg), n));
    LocalFree(msg);
  }
  // Only the line end the system appends goes; the sentence keeps its full stop.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

std::string os_error_text(std::uint32_t code) {
  std::string text = win32_message(code, nullptr);
  // A code with no message text gives "Win32 error (os error N)".
  if (text.empty()) text = "Win32 error";
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return os_error_text(GetLastError()); }

std::string error_text(const std::error_code& ec) {
  // Values of system_category are treated as Win32 codes; every other category keeps its own
  // message.
  if (ec.category() == std::system_category()) return os_error_text(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

}  // namespace vdesk::platform
