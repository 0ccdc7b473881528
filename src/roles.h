// The roles the entry hands the process to.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace vdesk {

// Window shell: does not return while the shell runs.
[[noreturn]] void run_gui(bool autostart);

namespace host {
bool exit_if_quit_marker();
// Installer-hook services the window shell uses at its start.
std::expected<void, std::string> seed_daemon();
void register_autostart();
std::expected<void, std::string> hold_worker(const std::vector<std::string>& argv);
}  // namespace host

namespace lan {
[[noreturn]] void sharing_command(const cli::SharingAction& action, const std::optional<std::filesystem::path>& result_file,
                                  const std::vector<std::string>& process_args);
}

namespace installer_hooks {
void after_install_hook(const std::string& version);
void after_update_hook(const std::string& version);
void before_uninstall_hook(const std::string& version);
}  // namespace installer_hooks

}  // namespace vdesk
