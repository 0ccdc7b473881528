// The `sharing` subcommand: the role the entry hands the process to.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lan_sharing/sharing_action.h"
#include "lan_sharing/sharing_elevated.h"

namespace vdesk::sharing {

// Status is printed here; every other action runs in place when elevated,
// else through an elevated relaunch. Ends the process with the action's code.
[[noreturn]] void sharing_command(const lan::SharingAction& action,
                                  const std::optional<std::filesystem::path>& result_file,
                                  const std::vector<std::string>& process_args);

// Writes what an action ended with to this process's streams, the error text
// as one line escaped and cut as escape_log_text does; its exit code.
int relay_ending(const lan::ProcessEnding& ending);

}  // namespace vdesk::sharing
