// The per-monitor DPI calls that came with Windows 10 releases after the
// first, looked up at run time so the program still loads on that first one,
// each with what the older system offers in its place.
#pragma once
#include <windows.h>

namespace vdesk::shell::win32 {

// Per-monitor aware (version 2 where there is one, else the Windows 8.1
// form, else system aware). Before any window exists.
void become_dpi_aware();
// The window's DPI; its monitor's where the system has no per-window one.
UINT dpi_for_window(HWND hwnd);
// AdjustWindowRectEx at `dpi`; the system's DPI where it cannot take one.
BOOL adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi);

}  // namespace vdesk::shell::win32
