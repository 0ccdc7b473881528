// Asking the power manager to keep the machine awake for the calling thread.
#pragma once
#include <cstdint>

namespace vdesk::platform {

inline constexpr std::uint32_t kKeepAwakeOn = 0x80000001;   // continuous | system required
inline constexpr std::uint32_t kKeepAwakeOff = 0x80000000;  // continuous

// Windows: SetThreadExecutionState. Elsewhere nothing is asked of the system;
// the request is only recorded.
void set_keep_awake(std::uint32_t flags);

// The calling thread's request with one owner: asked for only when what is
// wanted changes, and given up when the owner ends, on whatever path it
// leaves. Used on the thread that made it (the request is that thread's).
class KeepAwake {
 public:
  KeepAwake() = default;
  ~KeepAwake() { want(false); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  void want(bool on);

 private:
  bool on_ = false;
};

// Both backends' shared part: notes a request, for keep_awake_requests().
void record_keep_awake(std::uint32_t flags);

}  // namespace vdesk::platform
