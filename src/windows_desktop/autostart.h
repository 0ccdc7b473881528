// The log-on autostart value of a deployment under the user's Run key,
// changed through the system program reg.exe.
#pragma once
#include <string>
#include <string_view>

namespace vdesk::host {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "Varnimoth <code>"
std::string autostart_value_name(std::string_view deployment);

// Runs reg.exe to delete the value and waits for it; whether reg.exe could
// run and what it answered are ignored (the value may already be absent).
void delete_autostart(std::string_view deployment);

}  // namespace vdesk::host
