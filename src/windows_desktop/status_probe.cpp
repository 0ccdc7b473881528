#include "windows_desktop/status_probe.h"

namespace vdesk::host {

// Nothing is probed yet: the connector's runtime files and status endpoint are
// read once the host side lands.
DaemonStatusProbe probe_daemon_status(const std::filesystem::path&, std::shared_ptr<desktop::HttpClient>) {
  return {};
}

}  // namespace vdesk::host
