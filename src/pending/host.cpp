// The worker holder is not in this build yet.
#include "roles.h"

namespace vdesk::host {
std::expected<void, std::string> hold_worker(const std::vector<std::string>&) {
  return std::unexpected(std::string("hold-worker is not built into this version"));
}
}  // namespace vdesk::host
