// The resident host is not in this build yet.
#include "roles.h"

namespace vdesk::host {
bool exit_if_quit_marker() { return false; }
std::expected<void, std::string> supervise_daemon() {
  return std::unexpected(std::string("supervise-daemon is not built into this version"));
}
}  // namespace vdesk::host
