// The updater's command line: `apply --wait PID`, `install --source DIR
// --version V --target DIR [--app-id ID]`, `uninstall`. The installation is
// the updater's own folder (install: the target). `step` is told each step
// of the work by name; tests end the process there.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::update {

// `args` as platform::process_arguments gives them, the program's path
// first; the exit code of the updater.
int updater_main(const std::vector<std::string>& args, std::function<void(std::string_view)> step);

}  // namespace vdesk::update
