// The connector held in a kill-on-close job: the launcher with its daemon.log
// rotation, and the slot through which the host starts and stops its one
// connector.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/job.h"
#include "platform/system.h"

namespace vdesk::host {

// Starts `program` with `arguments` in `folder` inside a kill-on-close job,
// its output going to `log_path`: the host's way of starting its connector.
using ConnectorLauncher = std::function<std::expected<std::unique_ptr<platform::JobProcess>, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& log_path, const std::filesystem::path& folder)>;

// The system's launcher: spawn_in_job without the owner id.
ConnectorLauncher job_launcher();

struct WorkerSlot {
  std::unique_ptr<platform::JobProcess> held;  // empty slot: nullptr
  std::filesystem::path daemon_exe;
  std::filesystem::path log_path;
  ConnectorLauncher launch = job_launcher();
};

struct StopTimings {
  std::chrono::milliseconds drain_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds drain_poll{100};
};

// Starts `program` with `arguments` in `folder` inside a fresh job, its output
// appended to `log_path` (rotated first: ".log.1", ".log.2"). The environment
// is the child block; `owner_id` adds this process's id.
std::expected<std::unique_ptr<platform::JobProcess>, std::string> spawn_in_job(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& log_path, const std::filesystem::path& folder, bool owner_id);

// The sorted "NAME=value" entries a connector or worker gets: the inherited
// ones without the program's own names, then those names with the values given.
std::vector<std::string> child_env_entries(const platform::EnvPairs& inherited, std::string_view deployment_code,
                                           const std::optional<std::string>& desktop_binary,
                                           std::optional<std::uint32_t> owner_pid, std::optional<bool> elevated);
// The same from this process's environment, deployment, path and rights.
std::vector<std::string> connector_environment(bool owner_id);

// "daemon run" from the connector's own folder; a held slot is left alone.
std::expected<void, std::string> start_worker(WorkerSlot& slot);
// Ends the whole job and waits until it has no process (at most the drain
// limit). The slot is empty afterwards in every case.
std::expected<void, std::string> stop_worker(WorkerSlot& slot, const Clock& clock = {},
                                             const StopTimings& timings = {});

}  // namespace vdesk::host
