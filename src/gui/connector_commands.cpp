/*
 * Implements the page's connector commands: installing with a config code, switching admin mode,
 * starting, stopping, restarting, uninstalling and quitting the daemon, status reports and the
 * desktop switches. Every lifecycle action first takes deps.lock_lifecycle and fails with its
 * error text if that lock cannot be had, so these actions run one at a time. Reads and writes of
 * desktop-settings.json also take deps.lock_settings. install_connector_commands binds each
 * command name to a body that builds fresh dependencies per call through the supplied factory and
 * turns the result into a text, null or error reply.
 */
#include "gui/connector_commands.h"

#include <filesystem>
#include <mutex>

#include "common/json.h"
#include "common/poison_mutex.h"
#include "common/text.h"
#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "desktop/settings.h"
#include "gui/dispatcher.h"
#include "gui/page_downloads.h"
#include "gui/window_shell.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

constexpr const char* kNotAdministratorForInstall =
    "接入器需要管理员权限，但这个 Windows 账号不是管理员。请让管理员把这个账号加入管理员组。";
constexpr const char* kNotAdministratorForSwitch =
    "这个 Windows 账号不是管理员，无法切换管理员模式。请让管理员把这个账号加入管理员组。";

// "desktop-settings.json" is rewritten whole by the keep-awake and admin-mode
// switches, which run on different worker threads: each read-modify-write
// holds this, so neither undoes the other.
std::mutex& settings_file_mutex() {
  // Allocated once and never destroyed, so the mutex stays usable from any thread for the life of
  // the process, including during exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

bool stored_keep_awake(const std::filesystem::path& data_root) {
  const auto stored = desktop::load_desktop_settings(data_root);
  // When there is no file, the file cannot be read, or keepAwake is absent, keep-awake reads as
  // on.
  return stored && stored->keep_awake ? *stored->keep_awake : true;
}

DaemonResult failed(std::string text) { return std::unexpected(std::move(text)); }

// The admin-mode switch put back after a failed reinstall, with the
// keep-awake switch as it stands now.
void restore_run_as_admin(const ConnectorCommandDeps& deps, const std::filesystem::path& data_root, bool previous) {
  // The save's own result is dropped, so the caller still reports the failure that led to the
  // restore.
  const auto settings = deps.lock_settings();
  (void)desktop::save_desktop_settings(data_root, stored_keep_awake(data_root), previous);
}

DaemonResult install_direct(std::string_view code, std::string_view deployment, std::string_view executable) {
  return run_daemon_command({"daemon", "install", "--config", std::string(code), "--deployment",
                             std::string(deployment), "--desktop-executable", std::string(executable)},
                            180);
}

// Order: the membership check, then the daemon build check, then the elevated install carrying the
// config code. The first failure ends the sequence.
DaemonResult install_in_admin_mode(const ConnectorCommandDeps& deps, const std::string& code) {
  if (!deps.system.administrators_member()) return failed(kNotAdministratorForInstall);
  if (auto build = check_daemon_build(); !build) return failed(build.error());
  return install_daemon_elevated(deps.system, code);
}

// A connector that is not installed has nothing to stop: the stop succeeds
// with no output, so quitting and leaving can go on.
DaemonResult stop_connector(const ConnectorCommandDeps& deps) {
  if (!daemon_installed()) return std::string();
  return run_daemon_action(deps.system, {"daemon", "stop"}, "停止");
}

// Deletes one connector file; one that is not there is skipped.
std::expected<void, std::string> remove_connector_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!ec || platform::is_not_found(ec)) return {};
  return std::unexpected("清理 " + platform::path_to_utf8(path) + " 失败：" + platform::error_text(ec));
}

// One remembered --version result, valid while the connector path and its last write time both
// match. stamp is empty when the time could not be read, and build_id is empty when the version
// query failed or printed nothing.
struct BuildCacheEntry {
  std::filesystem::path connector;
  std::optional<std::filesystem::file_time_type> stamp;
  std::optional<std::string> build_id;
};

PoisonMutex<std::optional<BuildCacheEntry>>& DAEMON_BUILD_CACHE() {
  // Never destroyed, like the settings mutex. The PoisonMutex guards a single cache slot, which is
  // empty until the first query.
  static auto* cache = new PoisonMutex<std::optional<BuildCacheEntry>>();
  return *cache;
}

}  // namespace

std::unique_lock<std::mutex> lock_settings_file() { return std::unique_lock(settings_file_mutex()); }

ConnectorCommandDeps installed_connector_command_deps() {
  ConnectorCommandDeps deps;
  deps.system = installed_connector_system();
  deps.delete_autostart = [](std::string_view deployment) { connector::delete_autostart(deployment); };
  return deps;
}

DaemonResult save_config(const ConnectorCommandDeps& deps, std::string_view config_code) {
  // The lifecycle lock is held through the whole install and health wait, so no other lifecycle
  // command can interleave.
  auto lock = deps.lock_lifecycle();
  if (!lock) return failed(lock.error());
  // The code is trimmed before the empty check, so a code of only whitespace is refused.
  const std::string code(trim_unicode(config_code));
  if (code.empty()) return failed("配置码不能为空");
  auto deployment = desktop::resolve_deployment();
  if (!deployment) return failed(deployment.error());
  auto executable = desktop_executable_text();
  if (!executable) return failed(executable.error());
  auto admin = admin_mode_enabled(deps.system);
  if (!admin) return failed(admin.error());

  // Admin mode installs through the elevated path with only the code. Otherwise the daemon is
  // installed directly with the deployment and this program's path.
  auto installed = *admin ? install_in_admin_mode(deps, code) : install_direct(code, *deployment, *executable);
  if (!installed) return installed;
  if (auto healthy = wait_daemon_healthy(deps.system.health); !healthy) return failed(healthy.error());
  // The stored startup error is cleared only after the daemon reports healthy.
  clear_startup_error();
  return installed;
}

DaemonResult set_run_as_admin(const ConnectorCommandDeps& deps, bool enabled) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return failed(lock.error());
  if (!deps.system.administrators_member()) return failed(kNotAdministratorForSwitch);
  auto root = deployment_data_root();
  if (!root) return failed(root.error());

  // current keeps the mode in force before the switch, so a later failure can write it back.
  bool current = false;
  {
    // keep_awake is read and the new runAsAdmin is written under one settings lock, so a
    // concurrent set_keep_awake cannot be lost between them. The lock ends with this block, before
    // the reinstall.
    const auto settings = deps.lock_settings();
    const bool keep_awake = stored_keep_awake(*root);
    auto admin = admin_mode_enabled(deps.system);
    if (!admin) return failed(admin.error());
    current = *admin;
    // Asking for the mode already in force saves nothing and reports that as text.
    if (current == enabled) return std::string("管理员模式未变化");
    if (auto saved = desktop::save_desktop_settings(*root, keep_awake, enabled); !saved) return failed(saved.error());
  }

  if (auto build = check_daemon_build(); !build) {
    // The stored switch is put back when the build check or the elevated reinstall fails. A failed
    // health wait after a successful install leaves the new value in place.
    restore_run_as_admin(deps, *root, current);
    return failed(build.error());
  }
  auto installed = install_daemon_elevated(deps.system, std::nullopt);
  if (!installed) {
    restore_run_as_admin(deps, *root, current);
    return installed;
  }
  if (auto healthy = wait_daemon_healthy(deps.system.health); !healthy) return failed(healthy.error());
  clear_startup_error();
  return installed;
}

DaemonResult start_daemon(const ConnectorCommandDeps& deps) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return failed(lock.error());
  return run_daemon_action(deps.system, {"daemon", "start"}, "启动");
}

DaemonResult stop_daemon(const ConnectorCommandDeps& deps) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return failed(lock.error());
  return stop_connector(deps);
}

DaemonResult restart_daemon(const ConnectorCommandDeps& deps) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return failed(lock.error());
  auto restarted = run_daemon_action(deps.system, {"daemon", "restart"}, "重启");
  // A failed restart returns its own result without waiting for health.
  if (!restarted) return restarted;
  if (auto healthy = wait_daemon_healthy(deps.system.health); !healthy) return failed(healthy.error());
  clear_startup_error();
  return restarted;
}

std::expected<void, std::string> uninstall_daemon(const ConnectorCommandDeps& deps) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return std::unexpected(lock.error());
  // Without the connector's program there is nothing to uninstall; its files are still cleaned up.
  if (daemon_installed()) {
    const std::vector<std::string> uninstall{"daemon", "uninstall"};
    // A direct uninstall is tried first, and the elevated one runs only when it fails. If both
    // fail, the error joins both texts.
    if (auto direct = run_daemon_command(uninstall, 180); !direct) {
      auto elevated = run_daemon_command_elevated(deps.system, uninstall, "卸载");
      if (!elevated) return std::unexpected(direct.error() + "；提权卸载失败：" + elevated.error());
    }
  }

  auto deployment = desktop::resolve_deployment();
  // Without a resolvable deployment or data root there are no files to find, and the uninstall
  // still counts as done.
  if (!deployment) return {};
  const auto root = desktop::data_root(*deployment);
  if (!root) return {};
  // The files are removed in order, and the first failure is returned, leaving the second file in
  // place.
  for (const char* name : {"daemon-config.json", "daemon.runtime.json"})
    if (auto removed = remove_connector_file(*root / name); !removed) return removed;
  return {};
}

std::expected<void, std::string> quit_daemon(const ConnectorCommandDeps& deps, shell::App& app) {
  auto lock = deps.lock_lifecycle();
  if (!lock) return std::unexpected(lock.error());
  // The quit marker is written before the daemon is stopped. If writing it fails, nothing else is
  // done.
  if (auto ec = platform::write_file(desktop::quit_marker_path(), "quit\n"))
    return std::unexpected(platform::error_text(ec));
  if (auto stopped = stop_connector(deps); !stopped) return std::unexpected(stopped.error());
  auto deployment = desktop::resolve_deployment();
  if (!deployment) return std::unexpected(deployment.error());
  // delete_autostart may be unset, in which case autostart is left alone.
  if (deps.delete_autostart) deps.delete_autostart(*deployment);
  // The page's downloads stop first: the program ends without waiting for them.
  if (const auto downloads = app.state().get<PageDownloads>()) downloads->stop_all(kQuitDownloadWait);
  app.exit(0);
  return {};
}

std::string connector_status_output(const connector::DaemonStatusProbe& probe) {
  json::ObjectWriter w;
  w.string_or_null("buildId", probe.build_id);
  w.boolean("health", probe.status_ok);
  w.string_or_null("instanceId", probe.instance_id);
  // taskState is Running when either the process is seen or the status check passed, and Ready
  // otherwise.
  w.string("taskState", probe.process_running || probe.status_ok ? "Running" : "Ready");
  return w.finish();
}

std::optional<std::string> cached_daemon_build_id() {
  const auto connector = desktop::installed_daemon_exe();
  std::optional<std::filesystem::file_time_type> stamp;
  std::error_code ec;
  if (const auto t = std::filesystem::last_write_time(connector, ec); !ec) stamp = t;

  // The cache lock is dropped before --version runs, so other callers do not wait on the process.
  // Two concurrent misses may both run it, and the later store wins.
  if (auto cache = DAEMON_BUILD_CACHE().lock()) {
    const auto& entry = **cache;
    if (entry && entry->connector == connector && entry->stamp == stamp) return entry->build_id;
  }

  std::optional<std::string> build_id;
  // A failed or blank --version is also cached, as no build id, until the file's path or write
  // time changes.
  if (auto version = run_daemon_command({"--version"}, 10)) {
    const auto trimmed = trim_unicode(*version);
    if (!trimmed.empty()) build_id = std::string(trimmed);
  }
  if (auto cache = DAEMON_BUILD_CACHE().lock()) **cache = BuildCacheEntry{connector, stamp, build_id};
  return build_id;
}

ConnectorStatus connector_status(const ConnectorCommandDeps& deps) {
  const auto probe = deps.system.health.inspect();
  ConnectorStatus status;
  status.configured = probe.configured;
  status.server_url = probe.server_url;
  status.computer_id = probe.computer_id;
  status.register_state = probe.register_state;
  status.elevated = probe.elevated;
  // The probe's own build id wins. The cached --version answer is used only when the probe has
  // none.
  status.daemon_build_id = probe.build_id ? probe.build_id : cached_daemon_build_id();
  status.output = connector_status_output(probe);
  status.startup_error = startup_error();
  return status;
}

std::string serialize_connector_status(const ConnectorStatus& status) {
  json::ObjectWriter w;
  w.boolean("configured", status.configured);
  w.string_or_null("server_url", status.server_url);
  // Absent optional fields are written as explicit nulls rather than left out.
  if (status.computer_id)
    w.unsigned_integer("computer_id", *status.computer_id);
  else
    w.null("computer_id");
  w.string("output", status.output);
  w.string_or_null("register_state", status.register_state);
  w.string_or_null("startup_error", status.startup_error);
  if (status.elevated)
    w.boolean("elevated", *status.elevated);
  else
    w.null("elevated");
  w.string_or_null("daemon_build_id", status.daemon_build_id);
  return w.finish();
}

std::expected<DesktopSettingsState, std::string> desktop_settings(const ConnectorCommandDeps& deps) {
  auto root = deployment_data_root();
  if (!root) return std::unexpected(root.error());
  DesktopSettingsState state;
  state.keep_awake = stored_keep_awake(*root);
  auto admin = admin_mode_enabled(deps.system);
  if (!admin) return std::unexpected(admin.error());
  state.run_as_admin = *admin;
  // can_run_as_admin follows group membership, the same check that set_run_as_admin requires.
  state.can_run_as_admin = deps.system.administrators_member();
  return state;
}

std::string serialize_desktop_settings_state(const DesktopSettingsState& state) {
  json::ObjectWriter w;
  w.boolean("supported", state.supported);
  w.boolean("keepAwake", state.keep_awake);
  w.boolean("runAsAdmin", state.run_as_admin);
  w.boolean("canRunAsAdmin", state.can_run_as_admin);
  return w.finish();
}

std::expected<void, std::string> set_keep_awake(const ConnectorCommandDeps& deps, bool enabled) {
  auto root = deployment_data_root();
  if (!root) return std::unexpected(root.error());
  const auto settings = deps.lock_settings();
  // The admin-mode switch is rewritten with its current value, so saving keep-awake never changes
  // it.
  auto admin = admin_mode_enabled(deps.system);
  if (!admin) return std::unexpected(admin.error());
  return desktop::save_desktop_settings(*root, enabled, *admin);
}

std::string device_name_from(const std::optional<std::string>& computer_name) {
  std::string_view name = computer_name && is_valid_utf8(*computer_name) ? trim_unicode(*computer_name) : "";
  while (name.ends_with(".local")) name.remove_suffix(6);
  return name.empty() ? std::string("本机") : std::string(name);
}

std::string device_name() { return device_name_from(platform::get_env("COMPUTERNAME")); }

void install_connector_commands(CommandRegistry& commands, std::function<ConnectorCommandDeps()> deps) {
  const auto text_reply = [](DaemonResult r) {
    // text_reply maps a daemon result to a text reply or an error reply. null_reply does the same
    // for results that carry no value.
    return r ? CommandOutcome::text(std::move(*r)) : CommandOutcome::error(std::move(r.error()));
  };
  const auto null_reply = [](std::expected<void, std::string> r) {
    return r ? CommandOutcome::null() : CommandOutcome::error(std::move(r.error()));
  };
  // Each body calls deps() when it runs, so every command invocation gets its own dependency set.
  commands.set_body("save_config", [=](const CommandArgs& a) {
    return text_reply(save_config(deps(), a.text("daemonInstallConfig")));
  });
  commands.set_body("set_run_as_admin",
                    [=](const CommandArgs& a) { return text_reply(set_run_as_admin(deps(), a.boolean("enabled"))); });
  commands.set_body("start_daemon", [=](const CommandArgs&) { return text_reply(start_daemon(deps())); });
  commands.set_body("stop_daemon", [=](const CommandArgs&) { return text_reply(stop_daemon(deps())); });
  commands.set_body("restart_daemon", [=](const CommandArgs&) { return text_reply(restart_daemon(deps())); });
  commands.set_body("uninstall_daemon", [=](const CommandArgs&) { return null_reply(uninstall_daemon(deps())); });
  commands.set_body("quit_daemon", [=](const CommandArgs& a) { return null_reply(quit_daemon(deps(), a.app())); });
  commands.set_body("status", [=](const CommandArgs&) {
    return CommandOutcome::record(serialize_connector_status(connector_status(deps())));
  });
  commands.set_body("desktop_settings", [=](const CommandArgs&) {
    auto state = desktop_settings(deps());
    return state ? CommandOutcome::record(serialize_desktop_settings_state(*state))
                 : CommandOutcome::error(std::move(state.error()));
  });
  commands.set_body("set_keep_awake",
                    [=](const CommandArgs& a) { return null_reply(set_keep_awake(deps(), a.boolean("enabled"))); });
  // device_name needs no dependencies and so captures nothing.
  commands.set_body("device_name", [](const CommandArgs&) { return CommandOutcome::text(device_name()); });
}

void install_connector_commands(CommandRegistry& commands) {
  // The production entry point, with dependencies taken from installed_connector_command_deps.
  install_connector_commands(commands, installed_connector_command_deps);
}

// The tray's quit runs the same body as the page's.
shell::Result quit_daemon(shell::App& app) { return quit_daemon(installed_connector_command_deps(), app); }

}  // namespace vdesk::gui
