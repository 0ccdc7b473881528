// The environment of the held connector and of the hold-worker child.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdesk::desktop {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// False for the names the program reserves for itself (ASCII case ignored).
bool keep_inherited_env_var(std::string_view name);
std::vector<std::string> format_env_entries(const EnvPairs& kept);
// Upper-cased ASCII, then byte order; a proper prefix first.
bool env_entry_less(std::string_view a, std::string_view b);

// The sorted "NAME=value" entries (the POSIX environment vector).
std::vector<std::string> child_env_entries(const EnvPairs& inherited, std::string_view deployment_code,
                                           const std::optional<std::string>& desktop_binary,
                                           std::optional<std::uint32_t> owner_pid, std::optional<bool> elevated);

}  // namespace vdesk::desktop
