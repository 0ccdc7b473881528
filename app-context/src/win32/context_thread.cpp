/*
 * Runs a callback to completion on a new thread with a reserved stack of the requested size,
 * reporting failures as system error text.
 */
#include <windows.h>
#include <process.h>

#include <string>

#include "common/text.h"
#include "varnimoth/app_context/app_context.h"

namespace varnimoth::app_context {
namespace {

struct Start {
  void (*body)(void*);
  void* arg;
};

unsigned __stdcall trampoline(void* p) {
  auto* start = static_cast<Start*>(p);
  start->body(start->arg);
  return 0;
}

std::string win32_error_text(DWORD code) {
  wchar_t* msg = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  if (n && msg) {
    text = vdesk::utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(msg), n));
    LocalFree(msg);
  }
  // Strips trailing line breaks, spaces and periods, so "text.\r\n" for code 5 becomes "text (os
  // error 5)".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // An unknown code or failed lookup still yields a message.
  if (text.empty()) text = "Win32 error";
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  // The thread call takes the size as a 32-bit unsigned, so larger requests fail before any cast
  // truncates them.
  if (stack_bytes > 0xFFFFFFFFu) return std::unexpected(win32_error_text(ERROR_NOT_ENOUGH_MEMORY));
  // Can live on this frame since the wait below lasts until the thread ends.
  Start start{body, arg};
  // The size reserves address space; pages are committed as the stack grows.
  const auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), trampoline,
                                                              &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (handle == nullptr) return std::unexpected(win32_error_text(GetLastError()));
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  return {};
}

}  // namespace varnimoth::app_context
