/*
 * Passes the keep-awake flags to record_keep_awake and does nothing else.
 */
#include "platform/keep_awake.h"

namespace vdesk::platform {
void set_keep_awake(std::uint32_t flags) { record_keep_awake(flags); }
}  // namespace vdesk::platform
