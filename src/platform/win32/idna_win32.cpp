/*
 * Converts a UTF-8 host name to its ASCII form by going to UTF-16, calling IdnToAscii with no
 * flags and coming back to UTF-8; each failure comes back as text.
 */
#include <windows.h>

#include "platform/idna.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {

std::expected<std::string, std::string> host_to_ascii(std::string_view utf8_host) {
  const auto wide = to_wide(utf8_host);
  if (!wide) return std::unexpected(std::string("the host name is not valid Unicode"));
  wchar_t out[256];  // a DNS name is at most 255 characters
  // The explicit length leaves no terminator in the output, and a result longer than 256
  // characters fails with the system's error text.
  const int n = IdnToAscii(0, wide->c_str(), static_cast<int>(wide->size()), out, 256);
  if (n <= 0) return std::unexpected(last_error_text());
  auto ascii = from_wide(std::wstring_view(out, static_cast<std::size_t>(n)));
  if (!ascii) return std::unexpected(std::string("the converted host name is not valid Unicode"));
  return *ascii;
}

}  // namespace vdesk::platform
