// Installer hook bodies are not in this build yet: the hooks do nothing.
#include "roles.h"

namespace vdesk::installer_hooks {
void after_install_hook(const std::string&) {}
void after_update_hook(const std::string&) {}
void before_uninstall_hook(const std::string&) {}
}  // namespace vdesk::installer_hooks

namespace vdesk::host {
std::expected<void, std::string> seed_daemon() { return {}; }
void register_autostart() {}
}  // namespace vdesk::host
