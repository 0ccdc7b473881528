#include <unistd.h>

#include <algorithm>

#include "platform/system.h"
#include "platform/system_programs.h"

namespace vdesk::platform {

std::filesystem::path system_program(std::string_view name) {
  const auto path = get_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find(':', start), path.size());
    const auto folder = path_from_utf8(std::string_view(path).substr(start, end - start));
    start = end + 1;
    // An empty or relative entry would search the current folder.
    if (!folder.is_absolute()) continue;
    const auto candidate = folder / path_from_utf8(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return path_from_utf8(name);
}

}  // namespace vdesk::platform
