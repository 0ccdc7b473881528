#include "gui/shell/webview2_recovery.h"

namespace vdesk::shell {

int BrowserRestarts::recent(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() >= kWindow) restarts_.pop_front();
  return static_cast<int>(restarts_.size());
}

std::optional<std::chrono::milliseconds> BrowserRestarts::next(Clock::time_point now) {
  const int made = recent(now);
  if (made >= kLimit) return std::nullopt;
  restarts_.push_back(now);
  return kFirstDelay * (1 << made);
}

HangWatch::Step HangWatch::unresponsive(Clock::time_point now) {
  if (!started_) {
    started_ = now;
    reloaded_ = false;
    ++hangs_;
    return Step::hang_started;
  }
  if (reloaded_ || now - *started_ < reload_after_) return Step::waiting;
  reloaded_ = true;
  return Step::reload;
}

std::optional<std::chrono::steady_clock::duration> HangWatch::answered(Clock::time_point now) {
  if (!started_) return std::nullopt;
  const auto lasted = now - *started_;
  started_.reset();
  return lasted;
}

}  // namespace vdesk::shell
