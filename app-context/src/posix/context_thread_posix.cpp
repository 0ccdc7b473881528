/*
 * Runs a callback to completion on a new thread with a caller-chosen stack size, or returns the OS
 * error text.
 */
#include <pthread.h>

#include <string>

#include "platform/os_error.h"
#include "varnimoth/app_context/app_context.h"

namespace varnimoth::app_context {
namespace {

struct Start {
  void (*body)(void*);
  void* arg;
};

void* trampoline(void* p) {
  auto* start = static_cast<Start*>(p);
  start->body(start->arg);
  return nullptr;
}

std::string os_error_text(int code) { return vdesk::platform::os_error_text(static_cast<std::uint32_t>(code)); }

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
  // A failure here is kept in rc, so creation is skipped yet the attribute is still destroyed.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // Can live on this frame because the join below outlasts the thread.
  Start start{body, arg};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace varnimoth::app_context
