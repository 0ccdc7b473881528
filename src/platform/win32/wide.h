// UTF-8 <-> wchar_t for the Win32 calls (wchar_t is UTF-16 on Windows).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vdesk::platform {

inline std::optional<std::wstring> to_wide(std::string_view utf8) {
  auto u16 = utf8_to_utf16(utf8);
  if (!u16) return std::nullopt;
  return std::wstring(u16->begin(), u16->end());
}

inline std::optional<std::string> from_wide(std::wstring_view w) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// The system's message for a Windows error code (from `module`'s table as well
// when given), without the line end; empty when there is none.
std::string win32_message(unsigned long code, void* module = nullptr);

}  // namespace vdesk::platform
