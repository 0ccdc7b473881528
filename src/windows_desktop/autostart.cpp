/*
 * Names a deployment's log-on autostart value and deletes it from the Run key through reg.exe;
 * when reg.exe is not found, nothing is deleted.
 */
#include "windows_desktop/autostart.h"

#include "platform/child_process.h"

namespace vdesk::host {

std::string autostart_value_name(std::string_view deployment) { return "Varnimoth " + std::string(deployment); }

void delete_autostart(std::string_view deployment) {
  auto reg = platform::system_program("reg.exe");
  if (!reg) return;
  (void)platform::run_inherited(*reg, {"delete", std::string(kRunKey), "/v", autostart_value_name(deployment), "/f"});
}

}  // namespace vdesk::host
