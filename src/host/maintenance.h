// What the host does once at start before its loop: close an upgrade an
// earlier run left open, align the installed connector with the packaged one,
// and repair the scheduled task's definition.
#pragma once
#include <chrono>

#include "host/host_http.h"
#include "host/host_paths.h"
#include "host/worker.h"
#include "varnimoth/protocol/daemon_config.h"

namespace vdesk::host {

// How a step that runs a health gate ended. LeftOpen: the quit marker cut
// the gate short, the upgrade stays open for the next start and the host ends.
enum class StepEnd { Done, LeftOpen };

// atomic_copy's temporary files that a killed run left in the folders the
// host copies into; a copy of a process still alive is left alone.
void remove_copy_leftovers(const HostPaths& paths);
StepEnd commit_pending_upgrade(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                               const varnimoth::protocol::DaemonConfig& config);
// `packaged` is the connector shipped beside the program.
StepEnd refresh_from_package(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                             const varnimoth::protocol::DaemonConfig& config, const std::filesystem::path& packaged);
// `inspect_limit`: how long the installed connector may take to describe its task.
void repair_task_definition(const HostPaths& paths, std::chrono::seconds inspect_limit);

inline constexpr std::string_view kPendingRollbackMessage = "previous upgrade did not become healthy; rolled back";

}  // namespace vdesk::host
