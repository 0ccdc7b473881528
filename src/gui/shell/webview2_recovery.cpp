/*
 * Decides from timestamps alone how a WebView2 page recovers: BrowserRestarts grants doubling
 * waits until kLimit restarts fall within kWindow, HangWatch turns repeated unresponsive reports
 * into one reload per hang, and PageRecovery keeps separate budgets for browser and renderer
 * exits, clearing any hang first and building a given-up error once a budget runs out.
 */
#include "gui/shell/webview2_recovery.h"

#include <charconv>

namespace vdesk::shell {

int BrowserRestarts::recent(Clock::time_point now) {
  while (!restarts_.empty() && now - restarts_.front() >= kWindow) restarts_.pop_front();
  return static_cast<int>(restarts_.size());
}

std::optional<std::chrono::milliseconds> BrowserRestarts::next(Clock::time_point now) {
  const int made = recent(now);
  if (made >= kLimit) return std::nullopt;
  restarts_.push_back(now);
  // Waits double with each recent restart: with kFirstDelay at 1000 ms, the first three calls in a
  // window get 1 s, 2 s and 4 s, and the fourth gets nullopt.
  return kFirstDelay * (1 << made);
}

HangWatch::Step HangWatch::unresponsive(Clock::time_point now) {
  if (!started_) {
    started_ = now;
    reloaded_ = false;
    ++hangs_;
    return Step::hang_started;
  }
  // After the one reload, further reports of the same hang only wait; a new hang needs answered()
  // or forget() first.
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

std::optional<std::chrono::steady_clock::duration> HangWatch::answered(Clock::time_point now, int asked_in) {
  if (asked_in != hangs_) return std::nullopt;
  return answered(now);
}

std::chrono::milliseconds hang_reload_after(const std::optional<std::string>& harness_ms) {
  if (!harness_ms || harness_ms->empty()) return HangWatch::kReloadAfter;
  long long ms = 0;
  const char* end = harness_ms->data() + harness_ms->size();
  const auto [stop, error] = std::from_chars(harness_ms->data(), end, ms);
  // The whole string must be a decimal number: "250" gives 250 ms, while "250ms", " 250", "+250",
  // "0", a negative or an overflowing value falls back to kReloadAfter.
  if (error != std::errc() || stop != end || ms <= 0) return HangWatch::kReloadAfter;
  return std::chrono::milliseconds(ms);
}

namespace {

std::string within_window() { return " within " + std::to_string(BrowserRestarts::kWindow.count()) + " minutes"; }

}  // namespace

PageRecovery::Next PageRecovery::browser_exited(Clock::time_point now) {
  // The page went with its browser: no hang of it goes on.
  hang_.forget();
  // before does not include this exit, hence before + 1 in the message: a fourth exit within the
  // window reports 4 times.
  const int before = restarts_.recent(now);
  if (const auto wait = restarts_.next(now)) return {wait, {}};
  return {std::nullopt,
          std::string(kBrowserGivenUp) + "process exited " + std::to_string(before + 1) + " times" + within_window()};
}

PageRecovery::Next PageRecovery::creation_failed(Clock::time_point now, int browser, std::string_view why) {
  if (browser <= 1) return {std::nullopt, std::string(why)};
  const int made = restarts_.recent(now);
  if (const auto wait = restarts_.next(now)) return {wait, {}};
  return {std::nullopt, std::string(kBrowserGivenUp) + "could not be made again (" + std::to_string(made) +
                            " attempts" + within_window() + "): " + std::string(why)};
}

PageRecovery::Next PageRecovery::renderer_exited(Clock::time_point now) {
  hang_.forget();
  const int before = reloads_.recent(now);
  if (const auto wait = reloads_.next(now)) return {wait, {}};
  return {std::nullopt,
          std::string(kRendererGivenUp) + "exited " + std::to_string(before + 1) + " times" + within_window()};
}

}  // namespace vdesk::shell
