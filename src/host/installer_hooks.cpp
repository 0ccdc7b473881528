#include "host/installer_hooks.h"

#include "desktop/paths.h"
#include "lan_sharing/sharing_elevated.h"
#include "platform/child_process.h"
#include "platform/system.h"
#include "roles.h"
#include "connector/host_paths.h"
#include "host/task_alignment.h"
#include "connector/tasks.h"

namespace vdesk::host {
namespace {

// Waited for without a limit; whether it starts or how it ends does not matter.
void run_and_wait(const std::expected<std::filesystem::path, std::string>& program,
                  const std::vector<std::string>& arguments) {
  if (program) (void)platform::run_inherited(*program, arguments);
}

std::expected<std::filesystem::path, std::string> reg_exe() { return platform::system_program("reg.exe"); }

// Logs the report or the failure; true when the task was aligned.
bool log_alignment() {
  auto report = align_host_task();
  install_hook_log(report ? *report : "align host task failed: " + report.error());
  return report.has_value();
}

}  // namespace

std::string autostart_value_name(std::string_view deployment) { return "Varnimoth " + std::string(deployment); }

std::string autostart_data(const std::filesystem::path& desktop_exe) {
  return "\"" + path_text(desktop_exe) + "\" --autostart";
}

std::vector<std::string> reg_add_arguments(std::string_view deployment, std::string_view data) {
  return {"add", std::string(kRunKey), "/v", autostart_value_name(deployment), "/t", "REG_SZ", "/d", std::string(data),
          "/f"};
}

void delete_autostart(std::string_view deployment) {
  run_and_wait(reg_exe(), {"delete", std::string(kRunKey), "/v", autostart_value_name(deployment), "/f"});
}

void install_hook_log(std::string_view message) {
  if (const auto code = desktop::resolve_deployment()) {
    const auto logs = desktop::install_root(*code) / "logs";
    (void)platform::make_directories(logs);
    (void)platform::append_file(logs / "install-hook.log", std::string(message) + "\n");
  }
  platform::write_stderr("Varnimoth desktop hook: " + std::string(message) + "\n");
}

std::expected<void, std::string> seed_daemon() {
  const auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  const auto root = desktop::install_root(*code);
  if (const auto e = platform::make_directories(root))
    return std::unexpected("create " + path_text(root) + " failed: " + platform::error_text(e));

  // An installed connector is never replaced here.
  const auto installed = root / "varnimoth.exe";
  if (!is_existing_file(installed)) {
    const auto packaged = packaged_daemon_path();
    if (!is_existing_file(packaged)) return std::unexpected("daemon seed is missing: " + path_text(packaged));
    // A copy under a name of this process first, so a concurrent seed never
    // sees half a connector; the last rename wins.
    const auto seed = root / platform::path_from_utf8(".varnimoth-seed-" + std::to_string(platform::current_pid()));
    if (const auto e = platform::copy_file(packaged, seed))
      return std::unexpected("copy seed failed: " + platform::error_text(e));
    if (const auto e = platform::replace_file(seed, installed))
      return std::unexpected("place seed failed: " + platform::error_text(e));
  }
  if (const auto e = platform::write_file(root / "deployment", *code))
    return std::unexpected("write marker failed: " + platform::error_text(e));
  return {};
}

void register_autostart() {
  const auto exe = platform::current_exe_path();
  if (!exe) return;
  const std::string data = autostart_data(*exe);
  const auto code = desktop::resolve_deployment();
  if (!code) {
    platform::write_stderr("Varnimoth desktop: " + code.error() + "; 跳过开机自启注册\n");
    return;
  }
  run_and_wait(reg_exe(), reg_add_arguments(*code, data));
}

}  // namespace vdesk::host

namespace vdesk::installer_hooks {

// The framework's version argument is not needed by any hook.
void after_install_hook(const std::string&) {
  const auto seeded = host::seed_daemon();
  if (!seeded) host::install_hook_log("seed failed: " + seeded.error());
  host::register_autostart();
  const bool aligned = host::log_alignment();
  host::install_hook_log(seeded && aligned ? "install hook ok" : "install hook finished with errors");
}

void after_update_hook(const std::string&) { host::log_alignment(); }

void before_uninstall_hook(const std::string&) {
  const auto code = desktop::resolve_deployment();
  if (!code) return;
  host::delete_autostart(*code);
  if (auto purged = lan::purge_sharing_elevated())
    host::install_hook_log("sharing rules cleaned");
  else
    host::install_hook_log("sharing cleanup failed: " + purged.error());
  // A connector uninstalls its own task; without one the task goes here.
  const auto connector = desktop::install_root(*code) / "varnimoth.exe";
  if (host::is_existing_file(connector)) {
    host::run_and_wait(connector, {"daemon", "uninstall"});
    return;
  }
  host::run_and_wait(platform::system_program("schtasks.exe"),
                     {"/Delete", "/TN", host::daemon_task_name(*code), "/F"});
}

}  // namespace vdesk::installer_hooks
