// For tests: the Win32 backend's tray and windows, driven and looked at as a
// user would.
#pragma once
#include <string_view>

#include "gui/shell/win32/shell_win32.h"

namespace vdesk::shell::win32 {

// As the tray menu's entry `id` chosen by the user; false when there is none.
bool activate_tray_item(App& app, std::string_view id);
// As a release of the left button on the tray icon; false without a tray.
bool click_tray_icon(App& app);
// The native handle of a window (HWND), for tests that look at it.
void* native_window(Window& window);
// The native handle of the application's hidden host window (HWND), which
// carries the tray's messages.
void* native_host(App& app);

}  // namespace vdesk::shell::win32
