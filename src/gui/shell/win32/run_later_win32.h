// Work for a thread's message loop after a wait, through a thread timer:
// the WebView2 page's recovery runs so, after the runtime's callback that
// asked for it has returned.
#pragma once
#include <chrono>
#include <functional>

#include "gui/shell/win32/com_handler.h"

namespace vdesk::shell::win32 {

// `work` on this thread's message loop once `delay` has passed (the least
// wait a timer has for none). What it throws is told to `log` (else standard
// error), never thrown into the system's timer dispatch. False when no timer
// could be set.
bool run_later(std::chrono::milliseconds delay, std::function<void()> work, HandlerLog log);

}  // namespace vdesk::shell::win32
