/*
 * Runs a callback to completion on a new thread with a reserved stack of the requested size;
 * failures come back as OS error text.
 */
#include <windows.h>
#include <process.h>

#include <string>

#include "platform/os_error.h"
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

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  // Sizes above 32 bits fail early, since the thread call takes an unsigned size.
  if (stack_bytes > 0xFFFFFFFFu) return std::unexpected(vdesk::platform::os_error_text(ERROR_NOT_ENOUGH_MEMORY));
  // Kept on this frame; the infinite wait below outlives the thread.
  Start start{body, arg};
  // The size reserves address space; pages are committed as the stack grows.
  const auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), trampoline,
                                                              &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (handle == nullptr) return std::unexpected(vdesk::platform::os_error_text(GetLastError()));
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  return {};
}

}  // namespace varnimoth::app_context
