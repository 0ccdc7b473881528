// For tests: what this process asked of the power manager.
#pragma once
#include <cstdint>
#include <vector>

namespace vdesk::platform {

// Every request of this process, in order.
std::vector<std::uint32_t> keep_awake_requests();

}  // namespace vdesk::platform
