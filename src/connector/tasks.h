// The scheduled task that starts the host, handled through the system
// program schtasks: read its XML or definition, register XML, end it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "varnimoth/protocol/task_definition.h"

namespace vdesk::connector {

// The registered task's XML as schtasks prints it; none when it reports any
// failure by its exit code (a missing task among them).
std::expected<std::optional<std::string>, std::string> query_task_xml(std::string_view name);
std::expected<std::optional<varnimoth::protocol::TaskDefinition>, std::string> query_task(std::string_view name);
// None when there is no task or anything fails.
std::optional<std::string> current_task_run_level(std::string_view name);

// Creates or replaces the task from XML text (written to a temporary
// UTF-16LE file with a byte-order mark, removed afterwards).
std::expected<void, std::string> register_task_xml(std::string_view name, std::string_view xml);
// The file may be UTF-16 with either byte-order mark, or UTF-8.
std::expected<void, std::string> register_task_from_file(std::string_view name, const std::filesystem::path& path);

// Runs schtasks with the standard handles inherited; the outcome is ignored.
void run_schtasks(const std::vector<std::string>& arguments);

struct EndTaskTimings {
  std::chrono::milliseconds wait_limit{2000};
  std::chrono::milliseconds poll{200};
};

// Ends the running task, then waits briefly for the connector whose pid the
// runtime state named (read before the call) to exit. Never fails.
void end_task_and_wait(std::string_view name, std::optional<std::uint32_t> connector_pid, const Clock& clock = {},
                       const EndTaskTimings& timings = {});

// "daemon/varnimoth.exe" beside the running executable.
std::filesystem::path packaged_daemon_path();

// Exactly "highest", ASCII case ignored.
bool is_highest_run_level(std::string_view text);

// "varnimoth-task-<suffix>.xml" in the temporary folder.
std::filesystem::path task_xml_temp_path();
// FF FE, then the text as UTF-16LE (invalid UTF-8 as U+FFFD).
std::string utf16le_with_bom(std::string_view utf8);

// The connector's scheduled task of a deployment: "Varnimoth Daemon <code>".
std::string daemon_task_name(std::string_view deployment);

}  // namespace vdesk::connector
