// The page's connector commands: the lifecycle actions (install with a
// configuration code, admin-mode switch, start, stop, restart, uninstall,
// quit), each under the lifecycle lock, and the read-mostly ones (status,
// desktop settings, keep-awake, device name), which take no lock.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gui/daemon_runner.h"
#include "gui/lifecycle_lock.h"
#include "gui/shell/shell.h"

namespace vdesk::gui {

// The process-wide lock over each read-modify-write of "desktop-settings.json".
std::unique_lock<std::mutex> lock_settings_file();

struct ConnectorCommandDeps {
  ConnectorSystem system;
  std::function<std::expected<LifecycleToken, std::string>()> lock_lifecycle = [] { return gui::lock_lifecycle(); };
  std::function<std::unique_lock<std::mutex>()> lock_settings = lock_settings_file;
  // Removes this deployment's log-on autostart value; the outcome is ignored.
  std::function<void(std::string_view deployment)> delete_autostart;
};
// The system's own answers, the process-wide lock.
ConnectorCommandDeps installed_connector_command_deps();

DaemonResult save_config(const ConnectorCommandDeps& deps, std::string_view config_code);
DaemonResult set_run_as_admin(const ConnectorCommandDeps& deps, bool enabled);
DaemonResult start_daemon(const ConnectorCommandDeps& deps);
DaemonResult stop_daemon(const ConnectorCommandDeps& deps);
DaemonResult restart_daemon(const ConnectorCommandDeps& deps);
std::expected<void, std::string> uninstall_daemon(const ConnectorCommandDeps& deps);
// On success the application has been asked to exit with code 0.
std::expected<void, std::string> quit_daemon(const ConnectorCommandDeps& deps, shell::App& app);

struct ConnectorStatus {
  bool configured = false;
  std::optional<std::string> server_url;
  std::optional<std::uint64_t> computer_id;
  std::string output;
  std::optional<std::string> register_state;
  std::optional<std::string> startup_error;
  std::optional<bool> elevated;
  std::optional<std::string> daemon_build_id;
};

// The compact summary carried in `output`.
std::string connector_status_output(const connector::DaemonStatusProbe& probe);
ConnectorStatus connector_status(const ConnectorCommandDeps& deps);
std::string serialize_connector_status(const ConnectorStatus& status);

// The installed connector's build id from its "--version", cached by the
// file's path and last-write time; the query runs outside the cache's lock.
std::optional<std::string> cached_daemon_build_id();

struct DesktopSettingsState {
  bool supported = true;
  bool keep_awake = true;
  bool run_as_admin = false;
  bool can_run_as_admin = false;
};
std::expected<DesktopSettingsState, std::string> desktop_settings(const ConnectorCommandDeps& deps);
std::string serialize_desktop_settings_state(const DesktopSettingsState& state);
std::expected<void, std::string> set_keep_awake(const ConnectorCommandDeps& deps, bool enabled);

// COMPUTERNAME trimmed, every trailing ".local" removed; "本机" when empty.
std::string device_name_from(const std::optional<std::string>& computer_name);
std::string device_name();

class CommandRegistry;
// Puts the eleven bodies in place; `deps` is called once per command call.
void install_connector_commands(CommandRegistry& commands, std::function<ConnectorCommandDeps()> deps);
void install_connector_commands(CommandRegistry& commands);

}  // namespace vdesk::gui
