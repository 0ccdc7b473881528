#include "platform/system.h"

#include <cstdlib>

namespace vdesk::platform {

// char8_t keeps the conversion in UTF-8 on every platform (no ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

void fatal_internal(std::string_view text) {
  write_stderr("fatal internal error: ");
  write_stderr(text);
  write_stderr("\n");
  std::abort();
}

}  // namespace vdesk::platform
