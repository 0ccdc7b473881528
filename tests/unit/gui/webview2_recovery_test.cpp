#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "gui/shell/webview2_recovery.h"

namespace {

using namespace std::chrono_literals;
using vdesk::Clock;
using vdesk::shell::BrowserRestarts;
using vdesk::shell::HangWatch;
using Step = HangWatch::Step;

const Clock::time_point kStart = Clock::time_point{} + 1h;

TEST(BrowserRestarts, WaitLongerEachTimeAndGiveUpAfterThreeWithinFiveMinutes) {
  struct Exit {
    std::chrono::steady_clock::duration at;  // after kStart
    std::optional<std::chrono::milliseconds> wait;
  };
  struct Case {
    const char* name;
    std::vector<Exit> exits;
  };
  const Case cases[] = {
      {"a browser that keeps ending", {{0s, 1000ms}, {3s, 2000ms}, {9s, 4000ms}, {20s, std::nullopt}}},
      {"still given up later in the window", {{0s, 1000ms}, {1s, 2000ms}, {2s, 4000ms}, {4min, std::nullopt}}},
      {"exits far apart count from the start each time",
       {{0s, 1000ms}, {5min, 1000ms}, {10min, 1000ms}, {15min, 1000ms}}},
      {"the oldest leaves the window", {{0s, 1000ms}, {1min, 2000ms}, {2min, 4000ms}, {5min, 4000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserRestarts restarts;
    for (const auto& exit : c.exits) EXPECT_EQ(restarts.next(kStart + exit.at), exit.wait);
  }
}

TEST(HangWatch, ReloadsOnlyAfterThirtySecondsOfOneHangAndOnce) {
  HangWatch watch;
  // The runtime repeats its report every five seconds.
  EXPECT_EQ(watch.unresponsive(kStart), Step::hang_started);
  for (auto at = 5s; at < 30s; at += 5s) EXPECT_EQ(watch.unresponsive(kStart + at), Step::waiting) << at.count();
  EXPECT_EQ(watch.unresponsive(kStart + 30s), Step::reload);
  // The reload did not take: the page still hangs, and is not loaded again.
  for (auto at = 35s; at < 120s; at += 5s) EXPECT_EQ(watch.unresponsive(kStart + at), Step::waiting) << at.count();
  EXPECT_TRUE(watch.hung());
  // It answers: the hang is over, and the next one counts afresh.
  EXPECT_EQ(watch.answered(kStart + 121s), std::optional<std::chrono::steady_clock::duration>(121s));
  EXPECT_FALSE(watch.hung());
  EXPECT_EQ(watch.answered(kStart + 122s), std::nullopt) << "no hang to end";
  EXPECT_EQ(watch.unresponsive(kStart + 200s), Step::hang_started);
  for (auto at = 205s; at < 230s; at += 5s) EXPECT_EQ(watch.unresponsive(kStart + at), Step::waiting) << at.count();
  EXPECT_EQ(watch.unresponsive(kStart + 230s), Step::reload);
}

TEST(HangWatch, SilenceEndsAHang) {
  HangWatch watch;
  EXPECT_EQ(watch.unresponsive(kStart), Step::hang_started);
  EXPECT_EQ(watch.unresponsive(kStart + 5s), Step::waiting);
  EXPECT_EQ(watch.quiet_since(kStart + 19s), std::nullopt) << "reports are still due";
  EXPECT_EQ(watch.quiet_since(kStart + 20s), std::optional<std::chrono::steady_clock::duration>(5s));
  EXPECT_FALSE(watch.hung());
  // A report after the silence is a new hang: its thirty seconds start again.
  EXPECT_EQ(watch.unresponsive(kStart + 40s), Step::hang_started);
  EXPECT_EQ(watch.unresponsive(kStart + 45s), Step::waiting);
  // Without the silence being looked at first, the new report still starts a new hang.
  HangWatch unseen;
  EXPECT_EQ(unseen.unresponsive(kStart), Step::hang_started);
  EXPECT_EQ(unseen.unresponsive(kStart + 25s), Step::hang_started);
  EXPECT_EQ(unseen.unresponsive(kStart + 30s), Step::waiting);
}

}  // namespace
