// Start-up step of the installer/update layer: an installer start carries one
// of our hook arguments and a version; such a start runs the hook and ends.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::update {

inline constexpr std::string_view kHookAfterInstall = "--varnimoth-after-install";
inline constexpr std::string_view kHookAfterUpdate = "--varnimoth-after-update";
inline constexpr std::string_view kHookObsolete = "--varnimoth-obsolete";
inline constexpr std::string_view kHookBeforeUninstall = "--varnimoth-before-uninstall";

// The hooks' log under the install root's logs folder, and the after-install
// hook's last line there when a step failed.
inline constexpr std::string_view kInstallHookLog = "install-hook.log";
inline constexpr std::string_view kInstallHookFailed = "install hook finished with errors";

using InstallerHook = std::function<void(const std::string& version)>;

struct InstallerStartup {
  InstallerHook after_install;
  InstallerHook after_update;
  InstallerHook before_uninstall;
  // A downloaded update is applied only when the window asks for it.
  bool apply_pending_update_at_startup = false;
};

bool is_semantic_version(std::string_view text);

// The exit code when the start was an installer's hook start (the hook, if
// registered and the version readable, has run); nullopt when start-up goes on.
std::optional<int> installer_startup_step(const std::vector<std::string>& args, const InstallerStartup& config);

}  // namespace vdesk::update
