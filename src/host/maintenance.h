// What the host does once at start before its loop: close an upgrade an
// earlier run left open, align the installed connector with the packaged one,
// and repair the scheduled task's definition.
#pragma once
#include "varnimoth/protocol/daemon_config.h"
#include "connector/host_http.h"
#include "connector/host_paths.h"
#include "host/worker.h"

namespace vdesk::host {

void commit_pending_upgrade(connector::HostSession& session, const connector::HostPaths& paths, WorkerSlot& slot,
                            const varnimoth::protocol::DaemonConfig& config);
// `packaged` is the connector shipped beside the program.
void refresh_from_package(connector::HostSession& session, const connector::HostPaths& paths, WorkerSlot& slot,
                          const varnimoth::protocol::DaemonConfig& config, const std::filesystem::path& packaged);
void repair_task_definition(const connector::HostPaths& paths);

inline constexpr std::string_view kPendingRollbackMessage = "previous upgrade did not become healthy; rolled back";

}  // namespace vdesk::host
