// Monotonic time and sleeping as one value that every wait, poll and deadline
// takes, so a test can hand in a clock that moves only when slept on
// (tests/fakes/fake_clock.h) and minutes of waiting pass in milliseconds.
// A default-made Clock is the system's.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vdesk {

struct Clock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace vdesk
