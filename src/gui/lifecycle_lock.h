// The one lock that orders the connector's lifecycle actions of this window
// (install, admin switch, start, stop, restart, uninstall, quit, applying a
// self-update). It guards no data, only the order. A holder that ends
// abnormally poisons it for the rest of the process.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "common/poison_mutex.h"

namespace vdesk::gui {

using LifecycleMutex = PoisonMutex<std::monostate>;
// Holds the lock until the last copy is destroyed.
using LifecycleToken = std::shared_ptr<void>;

// Created on first use, never destroyed.
LifecycleMutex& LIFECYCLE_LOCK();

// Waits without limit; "lifecycle lock poisoned" once a holder failed.
std::expected<LifecycleToken, std::string> lock_lifecycle(LifecycleMutex& lock);
std::expected<LifecycleToken, std::string> lock_lifecycle();

}  // namespace vdesk::gui
