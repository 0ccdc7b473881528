/*
 * Runs the steps the install framework calls. After an install it seeds the connector, registers
 * autostart and aligns the host task, and after an update it only aligns. Before removal it
 * deletes autostart, purges sharing rules and removes the connector's task. Each outcome goes
 * through install_hook_log, which writes to the install root's hook log only when the deployment
 * resolves and echoes every message to standard error.
 */
#include "host/installer_hooks.h"

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "connector/tasks.h"
#include "desktop/paths.h"
#include "host/host_paths.h"
#include "host/task_alignment.h"
#include "lan_sharing/sharing_elevated.h"
#include "platform/files.h"
#include "platform/system.h"
#include "update/installer.h"

namespace vdesk::host {
namespace {

// Logs the report or the failure; true when the task was aligned.
bool log_alignment() {
  auto report = align_host_task();
  // A report is written as given, and only the failure text is escaped.
  install_hook_log(report ? *report : "align host task failed: " + escape_log_text(report.error()));
  return report.has_value();
}

}  // namespace

void install_hook_log(std::string_view message) {
  // Without a deployment code only the echo happens, and folder or append failures are ignored.
  if (const auto code = desktop::resolve_deployment()) {
    const auto logs = desktop::logs_folder(desktop::install_root(*code));
    (void)platform::make_directories(logs);
    (void)platform::append_file(logs / platform::path_from_utf8(update::kInstallHookLog), std::string(message) + "\n");
  }
  platform::write_stderr("Varnimoth desktop hook: " + std::string(message) + "\n");
}

// The framework's version argument is not needed by any hook.
void after_install_hook(const std::string&) {
  const auto seeded = connector::seed_daemon();
  if (!seeded) install_hook_log("seed failed: " + escape_log_text(seeded.error()));
  connector::register_autostart();
  const bool aligned = host::log_alignment();
  // "install hook ok" needs both the seed and the alignment. The autostart registration's result
  // is not checked.
  install_hook_log(seeded && aligned ? "install hook ok" : update::kInstallHookFailed);
}

void after_update_hook(const std::string&) { host::log_alignment(); }

void before_uninstall_hook(const std::string&) {
  const auto code = desktop::resolve_deployment();
  // An unresolved deployment leaves everything in place.
  if (!code) return;
  connector::delete_autostart(*code);
  if (auto purged = lan::purge_sharing_elevated())
    install_hook_log("sharing rules cleaned");
  else
    install_hook_log("sharing cleanup failed: " + escape_log_text(purged.error()));
  // A connector uninstalls its own task; without one the task goes here.
  const auto connector = desktop::install_root(*code) / "varnimoth.exe";
  // Only when no connector file exists does schtasks delete the task by its name.
  if (platform::is_existing_file(connector)) {
    connector::run_and_wait(connector, {"daemon", "uninstall"});
    return;
  }
  connector::run_and_wait(platform::system_program("schtasks.exe"),
                          {"/Delete", "/TN", connector::daemon_task_name(*code), "/F"});
}

}  // namespace vdesk::host
