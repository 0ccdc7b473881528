// Texts across the backend's Windows and COM calls: UTF-8 to the wide
// strings they take, strings a COM object allocated for us, and an outcome
// (HRESULT) as text.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/win32/wide.h"

namespace vdesk::shell::win32 {

inline std::wstring wide(std::string_view text) { return platform::to_wide(text).value_or(std::wstring()); }

// Takes a string allocated with CoTaskMemAlloc.
inline std::string take_com_string(LPWSTR text) {
  std::string out = text ? platform::from_wide(text).value_or(std::string()) : std::string();
  if (text) CoTaskMemFree(text);
  return out;
}

// A COM (or system) outcome as text: its message and its code.
inline std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string message = platform::win32_message(static_cast<unsigned long>(hr));
  return (message.empty() ? std::string("HRESULT") : message) + " (" + code + ")";
}

}  // namespace vdesk::shell::win32
