/*
 * Reaches DPI calls that only newer systems export by looking them up at run time from user32 and
 * shcore. Each function falls back to an older call when the lookup finds nothing. The per-window
 * and rect-adjusting lookups run once and are cached in function statics.
 */
#include "gui/shell/win32/dpi_win32.h"

#include <shellscalingapi.h>

namespace vdesk::shell::win32 {
namespace {

// user32 is loaded by every program with a window; shcore comes from the
// system folder only.
template <class F>
F user32(const char* name) {
  // Yields a null pointer when user32 has no such export; the handle gains no reference.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}
template <class F>
F shcore(const char* name) {
  // Each call loads shcore again and never frees it, so a returned pointer stays valid.
  HMODULE module = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using SetAwarenessFn = HRESULT(WINAPI*)(PROCESS_DPI_AWARENESS);
using DpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using DpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);

}  // namespace

void become_dpi_aware() {
  // Windows 10 1703 and later.
  if (const auto set_context = user32<SetContextFn>("SetProcessDpiAwarenessContext"))
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  // Windows 8.1 and later.
  if (const auto set_awareness = shcore<SetAwarenessFn>("SetProcessDpiAwareness"))
    if (SUCCEEDED(set_awareness(PROCESS_PER_MONITOR_DPI_AWARE))) return;
  // Reached only when both newer calls are missing or fail.
  SetProcessDPIAware();
}

UINT dpi_for_window(HWND hwnd) {
  // Windows 10 1607 and later.
  static const auto for_window = user32<DpiForWindowFn>("GetDpiForWindow");
  if (for_window) return for_window(hwnd);
  // Used only where GetDpiForWindow is missing.
  static const auto for_monitor = shcore<DpiForMonitorFn>("GetDpiForMonitor");
  UINT x = 96, y = 96;
  // Effective DPI is the same on both axes, so only x is returned.
  if (for_monitor &&
      SUCCEEDED(for_monitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &x, &y)))
    return x;
  // 96 is the system's 100% scale.
  return 96;
}

BOOL adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi) {
  // Windows 10 1607 and later.
  static const auto adjust = user32<AdjustForDpiFn>("AdjustWindowRectExForDpi");
  if (adjust) return adjust(rect, style, menu, ex_style, dpi);
  // The `dpi` argument is dropped here, and the system DPI applies instead.
  return AdjustWindowRectEx(rect, style, menu, ex_style);
}

}  // namespace vdesk::shell::win32
