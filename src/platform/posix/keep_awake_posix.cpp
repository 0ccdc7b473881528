#include "platform/keep_awake.h"

namespace vdesk::platform {
void record_keep_awake(std::uint32_t flags);

void set_keep_awake(std::uint32_t flags) { record_keep_awake(flags); }
}  // namespace vdesk::platform
