// The sharing subcommand is not in this build yet.
#include "pending/not_built.h"
#include "roles.h"

namespace vdesk::lan {
void sharing_command(const cli::SharingAction&, const std::optional<std::filesystem::path>&,
                     const std::vector<std::string>&) {
  pending::not_built("sharing");
}
}  // namespace vdesk::lan
