// Monotonic time and sleeping, injected wherever a role waits, so tests can
// run minutes of waiting in milliseconds.
#pragma once
#include <chrono>
#include <thread>

namespace vdesk::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real steady clock.
inline Clock& steady_clock() {
  struct Steady final : Clock {
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  };
  static Steady clock;
  return clock;
}

}  // namespace vdesk::platform
