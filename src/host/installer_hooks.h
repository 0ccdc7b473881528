// The installer's hook starts: after an install, place the connector (the
// seed), register the log-on autostart value and align the host's task;
// after an update, align the task again; before removal, clean up.
#pragma once
#include <string>
#include <string_view>

namespace vdesk::host {

// Appends the bare message to logs/install-hook.log of the install root and
// echoes it on standard error; never fails.
void install_hook_log(std::string_view message);

// The install framework's hooks; the version argument is the framework's.
void after_install_hook(const std::string& version);
void after_update_hook(const std::string& version);
void before_uninstall_hook(const std::string& version);

}  // namespace vdesk::host
