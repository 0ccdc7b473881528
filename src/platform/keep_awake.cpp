/*
 * Records keep-awake flags in a mutex-guarded list that tests read back as a copy; KeepAwake asks
 * the system only when its wanted state changes.
 */
#include <mutex>

#include "platform/keep_awake.h"
#include "platform/keep_awake_testing.h"

namespace vdesk::platform {
namespace {
std::mutex g_mutex;
std::vector<std::uint32_t> g_requests;
}  // namespace

void record_keep_awake(std::uint32_t flags) {
  std::lock_guard lock(g_mutex);
  g_requests.push_back(flags);
}

void KeepAwake::want(bool on) {
  // A repeated request for the current state sends nothing.
  if (on == on_) return;
  set_keep_awake(on ? kKeepAwakeOn : kKeepAwakeOff);
  on_ = on;
}

std::vector<std::uint32_t> keep_awake_requests() {
  std::lock_guard lock(g_mutex);
  return g_requests;
}
}  // namespace vdesk::platform
