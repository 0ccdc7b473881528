/*
 * Serves as the process entry: run_main prepares the platform, collects the arguments and lets the
 * installer's startup step handle them first. It then parses the command line and records any
 * deployment override. With no subcommand it runs the window shell; otherwise std::visit sends the
 * parsed command to its role. Roles that fail end through fail_and_exit with exit code 1, while a
 * failure to collect arguments returns 2. `status` times a daemon probe and prints a one-line JSON
 * record.
 */
#include "app.h"

#include <chrono>
#include <cstdlib>

#include "cli.h"
#include "common/build_info.h"
#include "common/json.h"
#include "desktop/paths.h"
#include "gui/run_gui.h"
#include "host/host_log.h"
#include "host/installer_hooks.h"
#include "host/supervise.h"
#include "platform/http.h"
#include "platform/system.h"
#include "sharing/sharing_command.h"
#include "update/installer.h"

namespace vdesk {
namespace {

// Refusal text that the `tick` branch always ends with, through fail_and_exit and exit code 1.
constexpr const char* kTickRefusal = "tick 仅 Linux/macOS 支持；Windows 由计划任务拉起 supervise-daemon 持有接入器";

void run_status() {
  const auto start = std::chrono::steady_clock::now();
  // The probe stays default-made when no deployment or data root resolves, and that default record
  // is still printed.
  connector::DaemonStatusProbe probe;
  if (const auto code = desktop::resolve_deployment()) {
    if (const auto root = desktop::data_root(*code))
      probe = connector::probe_daemon_status(*root, platform::make_http_client());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Worked example: an elapsed time of 1.25 s gives secs = 1 and nanos = 250000000, so probe_ms =
  // (1 + 0.25) * 1000 = 1250.0.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double probe_ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  platform::write_stdout(format_status_record(probe, probe_ms));
}

}  // namespace

void fail_and_exit(std::string_view mode, std::string_view error) {
  platform::write_stderr("Varnimoth desktop (" + std::string(mode) + ") failed: " + std::string(error) + "\n");
  std::exit(1);
}

std::string format_status_record(const connector::DaemonStatusProbe& probe, double probe_ms) {
  json::ObjectWriter w;
  // Fields are written in the order configured, health, instanceId, message, probeMs,
  // runtimePresent; "health" carries status_ok and "runtimePresent" carries process_running.
  w.boolean("configured", probe.configured).boolean("health", probe.status_ok);
  w.string_or_null("instanceId", probe.instance_id);
  w.string("message", probe.detail).number("probeMs", probe_ms).boolean("runtimePresent", probe.process_running);
  return w.finish() + "\n";
}

void append_window_log(std::string_view line) {
  if (const auto code = desktop::resolve_deployment()) host::append_host_log(desktop::install_root(*code), line);
}

int run_main(int argc, char** argv) {
  platform::init_process(argc, argv);
  auto collected = platform::process_arguments();
  // A failure to collect the arguments returns 2 before the installer step or the parser sees
  // anything.
  if (!collected) {
    platform::write_stderr("error: " + collected.error() + "\n");
    return 2;
  }
  const std::vector<std::string>& args = *collected;

  // Runs before parse_cli, which ends the process on any argument its grammar does not define. A
  // code returned here ends run_main with that code.
  update::InstallerStartup startup;
  startup.after_install = host::after_install_hook;
  startup.after_update = host::after_update_hook;
  startup.before_uninstall = host::before_uninstall_hook;
  startup.apply_pending_update_at_startup = false;
  if (const auto code = update::installer_startup_step(args, startup)) return *code;

  const cli::Cli parsed = cli::parse_cli(args);
  // The override is recorded before the window or any command runs.
  if (parsed.deployment) desktop::set_deployment_override(*parsed.deployment);

  // With no subcommand, the window shell gets the autostart flag and append_window_log as its sink
  // for log lines.
  if (!parsed.command) gui::run_gui(parsed.autostart, append_window_log);

  return std::visit(
      [&](const auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        // Each branch either ends the process through fail_and_exit or falls through to return 0;
        // tick never gets past fail_and_exit.
        if constexpr (std::is_same_v<T, cli::Tick>) {
          fail_and_exit("tick", kTickRefusal);
        } else if constexpr (std::is_same_v<T, cli::SuperviseDaemon>) {
          // If the quit marker is present, the role ends with 0 without setting up or supervising
          // anything.
          if (host::exit_if_quit_marker()) return 0;
          auto setup = host::installed_host_setup();
          if (!setup) fail_and_exit("supervise-daemon", setup.error());
          if (auto r = host::supervise_daemon(*setup); !r) fail_and_exit("supervise-daemon", r.error());
        } else if constexpr (std::is_same_v<T, cli::HoldWorker>) {
          if (auto r = host::hold_worker(cmd.argv); !r) fail_and_exit("hold-worker", r.error());
        } else if constexpr (std::is_same_v<T, cli::Version>) {
          platform::write_stdout(std::string(BUILD_ID) + "\n");
        } else if constexpr (std::is_same_v<T, cli::Status>) {
          run_status();
        } else if constexpr (std::is_same_v<T, cli::Sharing>) {
          // The sharing command also receives the full argument vector, program path included.
          sharing::sharing_command(cmd.action, cmd.result_file, args);
        }
        return 0;
      },
      *parsed.command);
}

}  // namespace vdesk
