// The host's monotonic clock and sleeper, one value passed to every wait so
// tests can replace both and run minutes of waiting in milliseconds.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vdesk::host {

struct HostClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace vdesk::host
