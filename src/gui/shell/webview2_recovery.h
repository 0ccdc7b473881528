// How a window's page recovers when WebView2's processes fail, as rules of
// time alone (the Windows page applies them, webview2_recovery_win32.cpp): a
// browser that ends (or a renderer) is made again a few times with growing
// waits, then given up; a page that hangs is loaded again only once it has
// hung for a while, and once per hang.
#pragma once
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace vdesk::shell {

// Also the bound of a renderer that ends, loaded again as often.
class BrowserRestarts {
 public:
  // At most this many browsers made anew within kWindow; the next exit gives up.
  static constexpr int kLimit = 3;
  static constexpr std::chrono::minutes kWindow{5};
  static constexpr std::chrono::milliseconds kFirstDelay{1000};

  // The browser ended at `now`: how long to wait before making it again
  // (doubling with each recent restart), or nullopt when it has been made
  // anew kLimit times within kWindow already.
  std::optional<std::chrono::milliseconds> next(Clock::time_point now);
  // The restarts within kWindow before `now`.
  int recent(Clock::time_point now);

 private:
  std::deque<Clock::time_point> restarts_;
};

class HangWatch {
 public:
  // How long a page stays unresponsive before it is loaded again.
  static constexpr std::chrono::seconds kReloadAfter{30};

  explicit HangWatch(std::chrono::milliseconds reload_after = kReloadAfter) : reload_after_(reload_after) {}

  enum class Step {
    hang_started,  // the first report of a hang: log it, ask the page for an answer, wait
    waiting,       // still hung, not long enough (or already reloaded): nothing
    reload,        // hung for reload_after: load the page again, once
  };
  // The runtime reported the page unresponsive at `now`. It does so every
  // 15 s or so, and only while the user gives input: a pause between reports
  // says nothing of the page, whose hang lasts until it answers.
  Step unresponsive(Clock::time_point now);
  // The page answered (a round trip to it completed, a message, a completed
  // navigation): how long the hang lasted when one was on, which is then over.
  std::optional<std::chrono::steady_clock::duration> answered(Clock::time_point now);
  // The page answered a question asked in hang number `asked_in` (hang()):
  // it ends that hang only, not one that started after it.
  std::optional<std::chrono::steady_clock::duration> answered(Clock::time_point now, int asked_in);
  // The page is gone (its browser or renderer made anew): no hang goes on.
  void forget() { started_.reset(); }
  bool hung() const { return started_.has_value(); }
  // Which hang this is (one more for each that starts): an answer to a
  // question asked in an earlier hang does not end a later one.
  int hang() const { return hangs_; }
  std::chrono::milliseconds reload_after() const { return reload_after_; }

 private:
  std::chrono::milliseconds reload_after_;
  std::optional<Clock::time_point> started_;
  bool reloaded_ = false;
  int hangs_ = 0;
};

// A test harness may shorten the wait before a hung page is loaded again
// (milliseconds, a whole number above 0); anything else, or nothing, is the
// runtime's own cadence, HangWatch::kReloadAfter.
inline constexpr char kHangReloadVariable[] = "VARNIMOTH_DESKTOP_HARNESS_HANG_RELOAD_MS";
std::chrono::milliseconds hang_reload_after(const std::optional<std::string>& harness_ms);

// The names with which a page given up for good begins its error (its
// browser or renderer kept ending, or could not be made again): the user is
// told in the product's words, the log keeps the line.
inline constexpr std::string_view kBrowserGivenUp = "the WebView2 browser ";
inline constexpr std::string_view kRendererGivenUp = "the WebView2 render process ";
inline bool page_given_up(std::string_view error) {
  return error.starts_with(kBrowserGivenUp) || error.starts_with(kRendererGivenUp);
}

// One page's recovery: what follows each failure of its browser or renderer.
class PageRecovery {
 public:
  explicit PageRecovery(std::chrono::milliseconds hang_reload_after = HangWatch::kReloadAfter)
      : hang_(hang_reload_after) {}

  // Try again after `wait`; without one, the page is given up with `given_up`.
  struct Next {
    std::optional<std::chrono::milliseconds> wait;
    std::string given_up;
  };
  // The browser process ended: a new browser after the wait.
  Next browser_exited(Clock::time_point now);
  // Making browser number `browser` (1 the first) failed with `why`. The
  // first browser that cannot be made is a start that fails; one made again
  // after its predecessor ended has the attempts that are left.
  Next creation_failed(Clock::time_point now, int browser, std::string_view why);
  // The render process ended: the page is loaded again after the wait,
  // bounded as browsers made anew are.
  Next renderer_exited(Clock::time_point now);
  HangWatch& hang() { return hang_; }

 private:
  BrowserRestarts restarts_;
  BrowserRestarts reloads_;
  HangWatch hang_;
};

}  // namespace vdesk::shell
