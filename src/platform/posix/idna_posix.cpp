/*
 * Converts a UTF-8 host name to ASCII with libidn2, or returns libidn2's error text.
 */
#include <idn2.h>

#include <cstdlib>

#include "platform/idna.h"

namespace vdesk::platform {

std::expected<std::string, std::string> host_to_ascii(std::string_view utf8_host) {
  // A copy is needed because a string_view need not end in a NUL byte.
  const std::string input(utf8_host);
  uint8_t* out = nullptr;
  // UTF-8 in, whatever the process's locale says.
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::unexpected(std::string(idn2_strerror(rc)));
  // Copied before idn2_free releases libidn2's buffer.
  std::string ascii(reinterpret_cast<const char*>(out));
  idn2_free(out);
  return ascii;
}

}  // namespace vdesk::platform
