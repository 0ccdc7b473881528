#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/webview2_recovery.h"

namespace {

using namespace std::chrono_literals;
using vdesk::Clock;
using vdesk::shell::BrowserRestarts;
using vdesk::shell::HangWatch;
using vdesk::shell::PageRecovery;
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

// An answer to the question asked in one hang ends that hang, not a later
// one: the page that answered late may hang again meanwhile.
TEST(HangWatch, AnAnswerToAnEarlierHangsQuestionDoesNotEndALaterHang) {
  HangWatch watch;
  EXPECT_EQ(watch.unresponsive(kStart), Step::hang_started);
  const int first = watch.hang();
  EXPECT_EQ(watch.answered(kStart + 5s), std::optional<std::chrono::steady_clock::duration>(5s)) << "a message";
  EXPECT_EQ(watch.unresponsive(kStart + 60s), Step::hang_started);
  EXPECT_EQ(watch.answered(kStart + 61s, first), std::nullopt) << "the first hang's question";
  EXPECT_TRUE(watch.hung());
  EXPECT_EQ(watch.unresponsive(kStart + 90s), Step::reload) << "the later hang went on";
  EXPECT_EQ(watch.answered(kStart + 95s, watch.hang()), std::optional<std::chrono::steady_clock::duration>(35s));
  EXPECT_FALSE(watch.hung());
  EXPECT_EQ(watch.answered(kStart + 96s, watch.hang()), std::nullopt) << "no hang to end";
}

TEST(HangReloadAfter, OnlyAWholeNumberOfMillisecondsAboveZeroShortensTheRuntimesCadence) {
  struct Case {
    std::optional<std::string> harness;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, 30s}, {"", 30s},     {"3000", 3000ms}, {"1", 1ms},   {"0", 30s},
      {"-5", 30s},         {"12ab", 30s}, {" 300", 30s},    {"3e3", 30s}, {"99999999999999999999", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.harness.value_or("(not set)"));
    EXPECT_EQ(vdesk::shell::hang_reload_after(c.harness), c.wait);
  }
}

// The browser's ends and the failed makings of a browser after one draw on
// the same attempts; the renderer's ends have as many of their own.
TEST(PageRecovery, FailuresAreTriedAgainWithGrowingWaitsThenTheirPageIsGivenUp) {
  enum class Failure { browser_exited, creation_failed, renderer_exited };
  struct Event {
    Failure failure;
    std::chrono::steady_clock::duration at;  // after kStart
    int browser;                             // the browser being made, for a creation that failed
    std::optional<std::chrono::milliseconds> wait;
    std::string given_up;  // without a wait
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const std::string why = "CreateCoreWebView2Controller failed: E_FAIL";
  const Case cases[] = {
      {"the first browser that cannot be made is a start that fails",
       {{Failure::creation_failed, 0s, 1, std::nullopt, why}}},
      {"every making again fails",
       {{Failure::browser_exited, 0s, 1, 1000ms, ""},
        {Failure::creation_failed, 1s, 2, 2000ms, ""},
        {Failure::creation_failed, 3s, 3, 4000ms, ""},
        {Failure::creation_failed, 7s, 4, std::nullopt,
         "the WebView2 browser could not be made again (3 attempts within 5 minutes): " + why}}},
      {"a failed making and the ends share the attempts",
       {{Failure::browser_exited, 0s, 1, 1000ms, ""},
        {Failure::creation_failed, 1s, 2, 2000ms, ""},
        {Failure::browser_exited, 10s, 3, 4000ms, ""},
        {Failure::browser_exited, 20s, 4, std::nullopt,
         "the WebView2 browser process exited 4 times within 5 minutes"}}},
      {"a making that fails long after counts afresh",
       {{Failure::browser_exited, 0s, 1, 1000ms, ""}, {Failure::creation_failed, 6min, 2, 1000ms, ""}}},
      {"a renderer that keeps ending",
       {{Failure::renderer_exited, 0s, 1, 1000ms, ""},
        {Failure::renderer_exited, 2s, 1, 2000ms, ""},
        {Failure::renderer_exited, 5s, 1, 4000ms, ""},
        {Failure::renderer_exited, 10s, 1, std::nullopt,
         "the WebView2 render process exited 4 times within 5 minutes"}}},
      {"the renderer's ends leave the browser its attempts",
       {{Failure::renderer_exited, 0s, 1, 1000ms, ""},
        {Failure::renderer_exited, 1s, 1, 2000ms, ""},
        {Failure::renderer_exited, 2s, 1, 4000ms, ""},
        {Failure::browser_exited, 3s, 1, 1000ms, ""},
        {Failure::creation_failed, 4s, 2, 2000ms, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRecovery recovery;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE(i);
      const Event& e = c.events[i];
      const auto now = kStart + e.at;
      const PageRecovery::Next next = e.failure == Failure::browser_exited ? recovery.browser_exited(now)
                                      : e.failure == Failure::renderer_exited
                                          ? recovery.renderer_exited(now)
                                          : recovery.creation_failed(now, e.browser, why);
      EXPECT_EQ(next.wait, e.wait);
      EXPECT_EQ(next.given_up, e.given_up);
      // A page given up after its attempts is told to the user as such; a
      // start that fails as its own failure.
      if (!e.wait) {
        EXPECT_EQ(vdesk::shell::page_given_up(next.given_up), e.given_up != why);
      }
    }
  }
}

// A page loaded again in a new browser or after its renderer's end starts
// afresh: a hang of the page before it is over, and the next report starts
// a new one, which waits its whole time again.
TEST(PageRecovery, ABrowserOrRendererMadeAnewEndsTheHangOfThePageBefore) {
  for (const bool browser : {true, false}) {
    SCOPED_TRACE(browser ? "the browser ended" : "the renderer ended");
    PageRecovery recovery;
    EXPECT_EQ(recovery.hang().unresponsive(kStart), Step::hang_started);
    if (browser)
      recovery.browser_exited(kStart + 40s);
    else
      recovery.renderer_exited(kStart + 40s);
    EXPECT_FALSE(recovery.hang().hung());
    EXPECT_EQ(recovery.hang().unresponsive(kStart + 45s), Step::hang_started);
    EXPECT_EQ(recovery.hang().unresponsive(kStart + 60s), Step::waiting);
    EXPECT_EQ(recovery.hang().unresponsive(kStart + 75s), Step::reload);
  }
}

}  // namespace
