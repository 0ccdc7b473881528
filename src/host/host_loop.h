// The resident host (supervise-daemon): start-up maintenance, then one loop
// that keeps the connector running, reports it to the server and installs
// what the server orders.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "host/host_paths.h"
#include "host/host_timings.h"
#include "host/worker.h"

namespace vdesk::host {

// Everything one host run works with, passed in whole so the same loop can
// run against a fake clock and a fake connector.
struct HostSetup {
  HostPaths paths;
  // The connector packaged beside the program, which the start-up refresh installs.
  std::filesystem::path packaged_daemon;
  HostTimings timings;
  Clock clock;
  ConnectorLauncher launcher = job_launcher();
};

// This deployment's paths with the real timings, clock and launcher; the
// error of host_paths when the paths cannot be built.
std::expected<HostSetup, std::string> installed_host_setup();

// The user's quit marker exists (a file or a folder); an error counts as absent.
bool quit_marker_exists();

// Returns only when the host stops: success, or an error text when the HTTP
// session cannot be opened.
std::expected<void, std::string> supervise_daemon(const HostSetup& setup);

}  // namespace vdesk::host
