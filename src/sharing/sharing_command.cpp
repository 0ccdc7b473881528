#include "sharing/sharing_command.h"

#include <cstdlib>

#include "lan_sharing/sharing_elevated.h"
#include "lan_sharing/sharing_status.h"
#include "platform/system.h"

namespace vdesk::sharing {

void sharing_command(const lan::SharingAction& action, const std::optional<std::filesystem::path>& result_file,
                     const std::vector<std::string>& process_args) {
  const lan::SharingSystem system = lan::default_sharing_system();
  if (action.kind == lan::SharingAction::Kind::Status) {
    platform::write_stdout(lan::serialize_sharing_status(lan::sharing_status(system)) + "\n");
    std::exit(0);
  }
  const auto ending = lan::run_sharing_action(system, action, result_file, process_args, platform::ElevatedRunner{});
  if (!ending.out.empty()) platform::write_stdout(ending.out);
  if (!ending.err.empty()) platform::write_stderr(ending.err);
  std::exit(ending.exit_code);
}

}  // namespace vdesk::sharing
