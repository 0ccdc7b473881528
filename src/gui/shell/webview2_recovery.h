// How a window's page recovers when WebView2's processes fail, as rules of
// time alone (the Windows page applies them, webview2_page_win32.cpp): a
// browser that ends is made again a few times with growing waits, then given
// up; a page that hangs is loaded again only once it has hung for a while,
// and once per hang.
#pragma once
#include <chrono>
#include <deque>
#include <optional>

#include "common/clock.h"

namespace vdesk::shell {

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
  // The runtime repeats its report every few seconds while the page hangs:
  // none for this long, and the hang is over.
  static constexpr std::chrono::seconds kQuiet{15};

  enum class Step {
    hang_started,  // the first report of a hang: log it, wait
    waiting,       // still hung, not long enough (or already reloaded): nothing
    reload,        // hung for kReloadAfter: load the page again, once
  };
  // The runtime reported the page unresponsive at `now`. A report after
  // kQuiet of silence starts a new hang (the caller ends the old one first,
  // through quiet_since).
  Step unresponsive(Clock::time_point now);
  // The page answered (a message, a completed navigation, a new renderer):
  // how long the hang lasted when one was on, which is then over.
  std::optional<std::chrono::steady_clock::duration> answered(Clock::time_point now);
  // No report for kQuiet by `now`: the hang is over; how long it lasted.
  std::optional<std::chrono::steady_clock::duration> quiet_since(Clock::time_point now);
  bool hung() const { return started_.has_value(); }

 private:
  std::optional<Clock::time_point> started_;
  Clock::time_point last_{};
  bool reloaded_ = false;
};

}  // namespace vdesk::shell
