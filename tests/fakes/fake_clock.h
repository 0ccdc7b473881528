// A monotonic clock that moves only when told to: sleeping advances it at
// once, and other threads (a fake server's handler) may advance it too.
#pragma once
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace vdesk::fakes {

class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The clock to hand to the code under test; it refers to this object.
  Clock clock() {
    return {[this] { return now(); }, [this](std::chrono::milliseconds d) { sleep(d); }};
  }
  time_point now() const {
    std::lock_guard lock(mutex_);
    return time_point{} + std::chrono::hours(1) + elapsed_;
  }
  void sleep(std::chrono::milliseconds duration) {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      elapsed_ += duration;
    }
    if (real_pause_ > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(std::min(duration, real_pause_));
  }
  // Each sleep also waits up to this long for real, so real processes polled
  // under the fake clock (a connector ending, a server answering) get time.
  void set_real_pause(std::chrono::milliseconds pause) { real_pause_ = pause; }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::chrono::milliseconds real_pause_{0};
};

}  // namespace vdesk::fakes
