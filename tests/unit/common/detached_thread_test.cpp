// Threads nobody joins: each one runs its body.
#include <gtest/gtest.h>

#include <chrono>

#include "common/detached_thread.h"
#include "common/reply_channel.h"

namespace vdesk {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a loaded machine: these waits end by the event.
constexpr auto kLong = 60s;

// Threads that end at once, started one right after another. On Windows a
// thread detached after it had ended used to wipe the record of the next one
// started, which then never ran its body (its reply channel timed out) or
// crashed; under load (two cores shared with busy loops) that showed within
// the first few thousand starts.
TEST(DetachedThread, ShortThreadsStartedBackToBackAllRun) {
  constexpr int kThreads = 2000;
  for (int i = 0; i < kThreads; ++i) {
    auto [sender, receiver] = reply_channel<int>();
    start_detached([s = std::move(sender), i]() mutable { s.send(i); });
    ASSERT_EQ(receiver.receive_for(kLong), i) << "thread " << i << " of " << kThreads;
  }
}

}  // namespace
}  // namespace vdesk
