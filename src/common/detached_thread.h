// Starting a thread that nobody joins.
#pragma once
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace vdesk {

// Runs `body` on a thread of its own and detaches it; throws std::system_error
// when no thread can be started. The thread does not end before it has been
// detached: winpthreads (the Windows build's threads) recycles the record of a
// thread detached after its body returned but while its exit is still under
// way, and that late exit then wipes the record of the next thread started,
// which runs nothing (leaking what its body holds, so a reply channel waits
// to its time-out) or crashes. The body's own objects go before that wait.
template <class F>
void start_detached(F&& body) {
  std::promise<void> detached;
  std::thread([body = std::decay_t<F>(std::forward<F>(body)), detached = detached.get_future()]() mutable {
    {
      auto run = std::move(body);
      run();
    }
    detached.wait();
  }).detach();
  detached.set_value();
}

}  // namespace vdesk
