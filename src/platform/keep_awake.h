// Asking the power manager to keep the machine awake for the calling thread.
#pragma once
#include <cstdint>

namespace vdesk::platform {

inline constexpr std::uint32_t kKeepAwakeOn = 0x80000001;   // continuous | system required
inline constexpr std::uint32_t kKeepAwakeOff = 0x80000000;  // continuous

// Windows: SetThreadExecutionState. Elsewhere nothing is asked of the system;
// the request is only recorded.
void set_keep_awake(std::uint32_t flags);

// Both backends' shared part: notes a request, for keep_awake_requests().
void record_keep_awake(std::uint32_t flags);

}  // namespace vdesk::platform
