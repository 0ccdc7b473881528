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

// Chromium's hang monitor reports every 15 s or so, and only while the user
// gives input: the gaps between reports end no hang; only an answer does.
TEST(HangWatch, ReportsAtTheRuntimesCadenceReachTheReload) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> reports;  // after kStart
    std::chrono::seconds reloaded_at;
  };
  const Case cases[] = {
      {"every 15 s", {0s, 15s, 30s, 45s, 60s}, 30s},
      {"every 15 to 20 s", {0s, 17s, 35s, 50s, 70s}, 35s},
      {"the user paused for minutes", {0s, 15s, 200s, 215s}, 200s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HangWatch watch;
    for (const auto at : c.reports) {
      const Step step = watch.unresponsive(kStart + at);
      EXPECT_EQ(step, at == 0s ? Step::hang_started : at == c.reloaded_at ? Step::reload : Step::waiting) << at.count();
    }
    EXPECT_TRUE(watch.hung());
    EXPECT_EQ(watch.hang(), 1) << "one hang throughout";
  }
}

TEST(HangWatch, OnlyAnAnswerEndsAHangAndEachHangHasItsNumber) {
  HangWatch watch(2000ms);
  EXPECT_EQ(watch.hang(), 0);
  EXPECT_EQ(watch.unresponsive(kStart), Step::hang_started);
  EXPECT_EQ(watch.hang(), 1);
  EXPECT_EQ(watch.unresponsive(kStart + 1s), Step::waiting);
  EXPECT_EQ(watch.unresponsive(kStart + 2s), Step::reload) << "the injected wait, not 30 s";
  EXPECT_EQ(watch.answered(kStart + 3s), std::optional<std::chrono::steady_clock::duration>(3s));
  EXPECT_EQ(watch.unresponsive(kStart + 60s), Step::hang_started);
  EXPECT_EQ(watch.hang(), 2);
  EXPECT_EQ(watch.reload_after(), 2000ms);
}

}  // namespace
