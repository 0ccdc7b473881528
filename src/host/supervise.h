// The resident host's roles, as the entry starts them.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "host/host_loop.h"  // supervise-daemon: supervise_daemon(HostSetup)

namespace vdesk::host {

// True (after logging why) when the user's quit marker says not to start.
bool exit_if_quit_marker();
// hold-worker: one connector worker held in a kill-on-close job until it ends.
std::expected<void, std::string> hold_worker(const std::vector<std::string>& argv);

}  // namespace vdesk::host
