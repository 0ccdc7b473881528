// The program of the release that the update tests install over the built
// one: the real entry with another build id. No window can open in these
// tests, so a start without arguments (the updater starting a copy) stands in
// for the window's start. VDESK_NEXT_START says how, "<how>:<copy folder>"
// for one copy only:
//   unset   it comes up: confirms its copy as the window does after its
//           set-up step, and ends
//   "end"   it writes the autostart value, as a window start does first, and
//           ends with exit code 3 before it comes up
//   "stay"  it runs without coming up until it is ended (five minutes at most)
// VDESK_NEXT_HOOK "stay:<copy folder>": its after-update hook runs until it
// is ended (five minutes at most).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app.h"
#include "connector/install_steps.h"
#include "platform/system.h"
#include "update/update_manager.h"

int main(int argc, char** argv) {
  using namespace vdesk;
  platform::init_process(argc, argv);
  const auto args = platform::process_arguments();
  const auto self = platform::current_exe_path();
  if (args && self && args->size() >= 2 && args->at(1) == "--varnimoth-after-update" &&
      platform::get_env("VDESK_NEXT_HOOK") == "stay:" + platform::path_to_utf8(self->parent_path().filename())) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  if (!args || args->size() != 1) return run_main(argc, argv);
  if (!self) return 1;

  std::string how = platform::get_env("VDESK_NEXT_START").value_or("");
  if (const auto colon = how.find(':'); colon != std::string::npos) {
    if (how.substr(colon + 1) != platform::path_to_utf8(self->parent_path().filename())) how.clear();
    how.resize(std::min(colon, how.size()));
  }
  if (how == "end") {
    connector::register_autostart();
    return 3;
  }
  if (how == "stay") {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  return update::confirm_running_copy(*self).has_value() ? 0 : 1;
}
