// Brings the host's scheduled task into line with the connector that an
// install or update brought, at the installer's hooks.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/child_commands.h"

namespace vdesk::host {

// What the alignment works on besides the deployment's folders.
struct AlignSources {
  std::filesystem::path packaged_daemon;             // the connector shipped beside the program
  std::optional<std::filesystem::path> desktop_exe;  // the running executable
  std::chrono::seconds inspect_limit = kAlignInspectTimeout;
};
AlignSources default_align_sources();

// The one-line report (also written to desktop.log), or an error text, which
// is not logged here: the calling hook records it.
std::expected<std::string, std::string> align_host_task(const AlignSources& sources);
std::expected<std::string, std::string> align_host_task();

}  // namespace vdesk::host
