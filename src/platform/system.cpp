#include "platform/system.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/text.h"

namespace vdesk::platform {

std::vector<std::string> environment_with(const EnvPairs& inherited, const EnvironmentChange& change) {
  const auto dropped = [&](std::string_view name) {
    return std::ranges::any_of(change.set, [&](const auto& s) { return ascii_iequals(name, s.first); }) ||
           std::ranges::any_of(change.removed, [&](std::string_view r) { return ascii_iequals(name, r); });
  };
  std::vector<std::string> entries;
  for (const auto& [name, value] : inherited)
    if (!dropped(name)) entries.push_back(name + "=" + value);
  for (const auto& [name, value] : change.set) entries.push_back(name + "=" + value);
  if (change.sorted) std::ranges::stable_sort(entries, env_entry_less);
  return entries;
}

// std::string compares its bytes as unsigned char.
bool env_entry_less(std::string_view a, std::string_view b) { return ascii_upper(a) < ascii_upper(b); }

// char8_t keeps the conversion in UTF-8 on every platform (no ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Windows names are UTF-16 and may hold unpaired surrogates, which the
// library's own conversion throws on; those become U+FFFD here.
std::string path_to_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (sizeof(std::filesystem::path::value_type) == sizeof(char16_t)) {
    return utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return std::string(native.begin(), native.end());
  }
}

void write_stderr_line(std::string_view line) { write_stderr(std::string(line) + "\n"); }

void fatal_internal(std::string_view text) {
  write_stderr("fatal internal error: ");
  write_stderr(text);
  write_stderr("\n");
  std::abort();
}

}  // namespace vdesk::platform
