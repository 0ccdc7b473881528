/*
 * Runs the sharing subcommand and always ends the process. Status prints the default sharing
 * system's serialized status and exits 0. Any other action goes through run_sharing_action with an
 * elevated runner, and relay_ending copies that run's output and exit code back to this process.
 */
#include "sharing/sharing_command.h"

#include <cstdlib>
#include <string_view>

#include "common/log_text.h"
#include "lan_sharing/sharing_status.h"
#include "platform/system.h"

namespace vdesk::sharing {

int relay_ending(const lan::ProcessEnding& ending) {
  if (!ending.out.empty()) platform::write_stdout(ending.out);
  if (!ending.err.empty()) {
    // The elevated run's error text holds a system program's words as they came.
    std::string_view text = ending.err;
    // Only one trailing newline is removed before escaping; any other line breaks stay in the text
    // given to escape_log_text.
    if (text.ends_with('\n')) text.remove_suffix(1);
    platform::write_stderr_line(escape_log_text(text));
  }
  return ending.exit_code;
}

void sharing_command(const lan::SharingAction& action, const std::optional<std::filesystem::path>& result_file,
                     const std::vector<std::string>& process_args) {
  const lan::SharingSystem system = lan::default_sharing_system();
  if (action.kind == lan::SharingAction::Kind::Status) {
    platform::write_stdout(lan::serialize_sharing_status(lan::sharing_status(system)) + "\n");
    std::exit(0);
  }
  std::exit(
      relay_ending(lan::run_sharing_action(system, action, result_file, process_args, platform::ElevatedRunner{})));
}

}  // namespace vdesk::sharing
