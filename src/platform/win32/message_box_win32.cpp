#include <windows.h>

#include <string>

#include "platform/message_box.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {

void show_native_error_box(std::string_view title, std::string_view text) {
  const std::wstring wide_title = to_wide(title).value_or(L"");
  const std::wstring wide_text = to_wide(text).value_or(L"");
  // No owner: the failure may come before any window, or take the window with it.
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vdesk::platform
