// What the installer's hook starts do around the connector: place it (the
// seed), register the log-on autostart value, align the host's task, and
// clean up before removal. seed_daemon and register_autostart (roles.h) are
// also run by the window at its start.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::host {

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "Varnimoth " + the deployment code.
std::string autostart_value_name(std::string_view deployment);
// The executable's full path between double quotes, then " --autostart".
std::string autostart_data(const std::filesystem::path& desktop_exe);
std::vector<std::string> reg_add_arguments(std::string_view deployment, std::string_view data);
// Deletes the deployment's autostart value through reg.exe and waits for it;
// whether reg.exe ran and what it answered is ignored (the value may be gone).
void delete_autostart(std::string_view deployment);

// Appends the bare message to logs/install-hook.log of the install root and
// echoes it on standard error; never fails.
void install_hook_log(std::string_view message);

}  // namespace vdesk::host
