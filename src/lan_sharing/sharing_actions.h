// The administrator side of LAN sharing: enable, disable, purge and
// start-iphlpsvc, run by an elevated `sharing` process.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lan_sharing/sharing_action.h"
#include "lan_sharing/sharing_system.h"

namespace vdesk::lan {

// Does the action; the failure text, or nullopt on success. Status does nothing.
std::optional<std::string> perform_sharing_action(const SharingSystem& system, const SharingAction& action);

// Whether a result-file path may be written: its name must be one that
// run_elevated gives ("varnimoth-elevated-<digits>-<digits>.json").
bool is_elevated_result_name(const std::filesystem::path& path);

// The compact ElevatedOutput of an action's outcome, with its line break.
std::string elevated_output_json(int exit_code, std::string_view stderr_text);

// Performs the action, writes a failure to standard error as one line
// (escaped and cut as escape_log_text does), reports the outcome with the
// failure's own words in the result file when one is given, and returns the
// exit code (0 or 1). A result file of another name is refused before
// anything is done.
int execute_sharing_action(const SharingSystem& system, const SharingAction& action,
                           const std::optional<std::filesystem::path>& result_file);

// Removes every firewall rule of the name, best effort (at most 16).
void delete_firewall_rules(const ProgramRunner& run, const std::string& rule_name);
// Removes rule, proxy entry and record; never fails.
void disable_sharing(const SharingSystem& system, std::uint16_t port, const std::string& code);

}  // namespace vdesk::lan
