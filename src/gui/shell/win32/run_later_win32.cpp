#include "gui/shell/win32/run_later_win32.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

namespace vdesk::shell::win32 {

namespace {

struct TimedWork {
  std::function<void()> work;
  HandlerLog log;
};
std::map<UINT_PTR, TimedWork>& timed_work() {
  static std::map<UINT_PTR, TimedWork> pending;  // the main thread's
  return pending;
}

void CALLBACK run_timed(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  const auto it = timed_work().find(id);
  if (it == timed_work().end()) return;
  auto timed = std::move(it->second);
  timed_work().erase(it);
  // An exception thrown into the system's timer dispatch would end the
  // process, as one thrown into the runtime's frames would.
  try {
    if (timed.work) timed.work();
  } catch (const std::exception& e) {
    tell_handler_failure(timed.log, "a WebView2 recovery step failed: ", e.what());
  } catch (...) {
    tell_handler_failure(timed.log, "a WebView2 recovery step failed: ", "an exception of unknown type");
  }
}

}  // namespace

bool run_later(std::chrono::milliseconds delay, std::function<void()> work, HandlerLog log) {
  const UINT ms = static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM));
  const UINT_PTR id = SetTimer(nullptr, 0, ms, run_timed);
  if (!id) return false;
  timed_work()[id] = {std::move(work), std::move(log)};
  return true;
}

}  // namespace vdesk::shell::win32
