// The one way the host replaces its connector: stop, back up, align the task,
// move the new build in, start it behind the health gate, then commit or roll
// back. An install order from the server downloads and checks the candidate
// first.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "host/host_http.h"
#include "host/host_paths.h"
#include "host/worker.h"
#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/desktop_sync.h"
#include "varnimoth/protocol/inspect.h"
#include "varnimoth/protocol/task_definition.h"

namespace vdesk::host {

struct TaskPlan {
  std::string name;
  std::string content;
  varnimoth::protocol::TaskDefinition definition;
};

// Only an inspected service with a definition yields a plan.
std::optional<TaskPlan> task_plan_from(const varnimoth::protocol::InspectResult& inspected);
// The registered task is the plan's definition for the user of USERNAME.
bool task_matches_plan(const TaskPlan& plan);

struct UpgradeRequest {
  std::filesystem::path new_exe;
  std::string build_id;
  std::uint64_t hold_ms = 0;
  std::uint64_t extra_ms = 0;
  std::string origin;  // "desktop/sync" or "package"
  std::optional<TaskPlan> task;
  bool report = false;
};

// Why an upgrade did not commit. `left_open`: the quit marker cut its health
// gate short, and the upgrade stays as a host that ended then would leave it
// (the new build in place, the backups kept) for the next start to resolve;
// the caller ends the host.
struct UpgradeError {
  std::string text;
  bool left_open = false;
};

std::expected<void, UpgradeError> apply_daemon_upgrade(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                                                       const varnimoth::protocol::DaemonConfig& config,
                                                       const UpgradeRequest& request);

std::string fail_upgrade_early(HostSession& session, const varnimoth::protocol::DaemonConfig& config,
                               const HostPaths& paths, std::string_view origin, std::string_view build_id,
                               std::string error, bool report);

std::string report_upgrade_failure(HostSession& session, const varnimoth::protocol::DaemonConfig& config,
                                   const std::filesystem::path& data_root, std::string error);

std::expected<void, UpgradeError> install_ordered_build(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                                                        const varnimoth::protocol::DaemonConfig& config,
                                                        const varnimoth::protocol::InstallPlan& plan,
                                                        const std::optional<std::string>& probed_build_id);

// A connector that ended while a health gate waited on it: its exit in the
// log, as the loop logs the exits it sees.
void log_exit_during_gate(const HostPaths& paths, WorkerSlot& slot);

// The running executable; "varnimoth-desktop.exe" in the program's folder
// when the system cannot report it.
std::filesystem::path desktop_exe_or_default();

// Names that only upgrade staging folders and staged packages carry.
inline constexpr std::string_view kStagingPrefix = ".varnimoth-upgrade-";

}  // namespace vdesk::host
