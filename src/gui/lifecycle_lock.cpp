/*
 * Hands out the process-wide lifecycle lock, and tokens that hold it.
 */
#include "gui/lifecycle_lock.h"

namespace vdesk::gui {

LifecycleMutex& LIFECYCLE_LOCK() {
  static auto* lock = new LifecycleMutex();
  return *lock;
}

std::expected<LifecycleToken, std::string> lock_lifecycle(LifecycleMutex& lock) {
  auto guard = lock.lock();
  if (!guard) return std::unexpected(std::string("lifecycle lock poisoned"));
  // The guard is moved into a shared allocation, so the lock is released only when the last copy
  // of the token is gone.
  return std::make_shared<LifecycleMutex::Guard>(std::move(*guard));
}

std::expected<LifecycleToken, std::string> lock_lifecycle() { return lock_lifecycle(LIFECYCLE_LOCK()); }

}  // namespace vdesk::gui
