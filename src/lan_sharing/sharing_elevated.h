// The elevated runs of `sharing`: the command line's relaunch of itself, and
// the runs that the window and the uninstall clean-up start.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lan_sharing/sharing_action.h"
#include "lan_sharing/sharing_status.h"
#include "platform/elevate.h"

namespace vdesk::lan {

inline constexpr const char* kSharingLabel = "共享设置";

// What a process ends with: exit code and the texts for its two streams.
struct ProcessEnding {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool operator==(const ProcessEnding&) const = default;
};

// The process's arguments after the program path, without "--result-file"
// and its value, or an argument starting with "--result-file=".
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args);

// A non-elevated process runs itself elevated with the same arguments and
// relays the child's output and exit code.
ProcessEnding relaunch_elevated(const SharingSystem& system, const std::vector<std::string>& process_args,
                                const platform::ElevatedRunner& runner);

// Every action but status: in place when elevated, else through the relaunch.
ProcessEnding run_sharing_action(const SharingSystem& system, const SharingAction& action,
                                 const std::optional<std::filesystem::path>& result_file,
                                 const std::vector<std::string>& process_args, const platform::ElevatedRunner& runner);

// Runs "sharing" + `args` elevated (120 s result wait) and answers with a
// fresh status read here, or the error text.
std::expected<SharingStatus, std::string> run_sharing_elevated(const std::vector<std::string>& args,
                                                               const SharingSystem& system,
                                                               const platform::ElevatedRunner& runner);
std::expected<SharingStatus, std::string> run_sharing_elevated(const std::vector<std::string>& args);

// The uninstall clean-up: purge this deployment's sharing elevated.
std::expected<void, std::string> purge_sharing_elevated(const SharingSystem& system,
                                                        const platform::ElevatedRunner& runner);
std::expected<void, std::string> purge_sharing_elevated();

}  // namespace vdesk::lan
