/*
 * Builds the sorted NAME=value environment for a child. It starts from the inherited variables
 * minus the reserved names. It then appends the deployment code and, when given, the binary path,
 * owner pid and elevation flag. All entries are ordered with ASCII case ignored. The stable sort
 * keeps entries that compare equal in their insertion order.
 */
#include "desktop/env_block.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "platform/job.h"

namespace vdesk::desktop {
namespace {
constexpr std::array<std::string_view, 5> kReserved = {"PORT", "VARNIMOTH_PORT", "VARNIMOTH_ENV",
                                                       "VARNIMOTH_WORKER_OWNER_PID", "VARNIMOTH_DESKTOP_ELEVATED"};
constexpr std::string_view kDesktopBinary = "VARNIMOTH_DESKTOP_BINARY";

unsigned char upper(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Only ASCII a–z are raised; bytes of multibyte UTF-8 pass through unchanged, so non-ASCII names
  // sort by plain byte value.
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}
}  // namespace

bool keep_inherited_env_var(std::string_view name) {
  return std::none_of(kReserved.begin(), kReserved.end(), [&](std::string_view r) { return ascii_iequals(name, r); });
}

std::vector<std::string> format_env_entries(const EnvPairs& kept) {
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& [name, value] : kept) out.push_back(name + "=" + value);
  return out;
}

bool env_entry_less(std::string_view a, std::string_view b) {
  // Whole entries are compared, so "=" takes part: "A=1" sorts before "AB=2" because '=' (0x3D) is
  // below 'B' (0x42).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return upper(x) < upper(y); });
}

std::vector<std::string> child_env_entries(const EnvPairs& inherited, std::string_view deployment_code,
                                           const std::optional<std::string>& desktop_binary,
                                           std::optional<std::uint32_t> owner_pid, std::optional<bool> elevated) {
  EnvPairs kept;
  for (const auto& pair : inherited) {
    // Reserved names are dropped even when inherited, so the values appended below are the only
    // ones the child sees for them.
    if (!keep_inherited_env_var(pair.first)) continue;
    // The supplied path replaces an inherited one: two entries of one name
    // would leave the child's pick to their sort order.
    if (desktop_binary && ascii_iequals(pair.first, kDesktopBinary)) continue;
    kept.push_back(pair);
  }
  std::vector<std::string> entries = format_env_entries(kept);
  entries.push_back("VARNIMOTH_ENV=" + std::string(deployment_code));
  if (desktop_binary) entries.push_back(std::string(kDesktopBinary) + "=" + *desktop_binary);
  if (owner_pid) entries.push_back("VARNIMOTH_WORKER_OWNER_PID=" + std::to_string(*owner_pid));
  if (elevated) entries.push_back(std::string("VARNIMOTH_DESKTOP_ELEVATED=") + (*elevated ? "1" : "0"));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string& a, const std::string& b) { return env_entry_less(a, b); });
  return entries;
}

}  // namespace vdesk::desktop
