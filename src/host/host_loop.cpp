/*
 * Runs the resident host. supervise_daemon opens the HTTP session and reads the connection config.
 * It then clears staging and copy leftovers, settles any upgrade left open, refreshes from the
 * package and repairs the task before it loops. Each turn checks the quit marker, applies the
 * keep-awake setting, starts the connector when none is held and waits up to turn_wait for it to
 * end. While the connector runs, heartbeat probes its build, syncs with the server and installs
 * what the server orders. The one WorkerSlot is shared by every step that starts or stops the
 * connector.
 */
#include "host/host_loop.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "connector/tasks.h"
#include "desktop/paths.h"
#include "desktop/settings.h"
#include "host/host_http.h"
#include "host/host_log.h"
#include "host/host_paths.h"
#include "host/maintenance.h"
#include "host/running_build.h"
#include "host/upgrade.h"
#include "host/worker.h"
#include "platform/files.h"
#include "platform/keep_awake.h"
#include "platform/os_error.h"
#include "platform/stderr_line.h"
#include "platform/system.h"
#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/daemon_runtime.h"

namespace vdesk::host {
namespace {

namespace protocol = varnimoth::protocol;

// Both a read failure and a parse failure come back as plain text, which the caller logs escaped.
std::expected<protocol::DaemonConfig, std::string> read_config(const std::filesystem::path& path) {
  const auto text = platform::read_utf8_file(path);
  if (!text) return std::unexpected(text.error().text);
  auto config = protocol::parse_daemon_config(*text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// Only direct entries of the install root whose names the protocol treats as upgrade staging are
// removed. An unreadable root ends this quietly, and removal failures are ignored.
void remove_staging_leftovers(const std::filesystem::path& install_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(install_root, ec);
  if (ec) return;
  // Listed first, removed afterwards: the listing is not changed under it.
  std::vector<std::filesystem::path> leftovers;
  // An increment error stops the listing, and whatever was listed before it is still removed.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (protocol::is_upgrade_staging_name(platform::path_to_utf8(it->path().filename()))) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& path : leftovers) (void)platform::remove_tree(path);
}

bool keep_awake_wanted(const std::filesystem::path& data_root) {
  const auto settings = desktop::load_desktop_settings(data_root);
  // Only settings that load and set keep_awake to false turn it off, so a missing or unreadable
  // settings file keeps the machine awake.
  return !(settings && settings->keep_awake == false);
}

// desktop_sync's failures of the exchange itself name it; any other error is
// its refusal of an answer that arrived (not JSON, an unknown action, an
// order it cannot take).
bool refused_answer(std::string_view error) {
  // For example, "desktop/sync HTTP 503" is a failed exchange and is not logged, while a parse
  // error of the answer's JSON is logged as a refusal.
  return !error.starts_with("desktop/sync failed: ") && !error.starts_with("desktop/sync HTTP ") &&
         error != "serverUrl is not a valid URL";
}

// False when the host must end: the quit marker cut an upgrade's gate short.
bool heartbeat(HostSession& session, const HostPaths& paths, WorkerSlot& slot, const protocol::DaemonConfig& config) {
  // A probe error is printed and the turn counts as done, while a missing build (connector not
  // listening) still goes on to the sync.
  auto probed = probe_running_build(session, paths.data_root);
  if (!probed) {
    platform::print_line(probed.error());
    return true;
  }
  auto outcome = desktop_sync(session, config, *probed, false, std::nullopt);
  if (!outcome) {
    // An order that cannot be read is refused like one that cannot be installed.
    if (refused_answer(outcome.error()))
      host_log(paths.install_root,
               "install result=refused origin=desktop/sync build=unknown reason=" + escape_log_text(outcome.error()));
    platform::print_line(outcome.error());
    return true;
  }
  // The server ordered nothing: the connector keeps running as it is.
  if (!outcome->install) return true;
  auto installed = install_ordered_build(session, paths, slot, config, *outcome->install, *probed);
  if (installed) return true;
  platform::print_line(installed.error().text);
  // A failed install keeps the loop going, except when the quit marker left its gate open.
  return !installed.error().left_open;
}

}  // namespace

bool quit_marker_exists() {
  std::error_code ec;
  // status with an error code, so an unreadable path counts as no marker instead of throwing.
  const auto status = std::filesystem::status(desktop::quit_marker_path(), ec);
  return !ec && std::filesystem::exists(status);
}

bool exit_if_quit_marker() {
  // True tells the caller to stop. The stop goes to the install's log when the paths resolve,
  // otherwise it is printed with the path error.
  if (!quit_marker_exists()) return false;
  if (auto paths = host_paths()) {
    host_log(paths->install_root, "host-stop reason=quit-marker-at-startup");
  } else {
    platform::print_line("exit reason=quit-marker-at-startup (" + paths.error() + ")");
  }
  return true;
}

std::expected<HostSetup, std::string> installed_host_setup() {
  auto paths = host_paths();
  if (!paths) return std::unexpected(paths.error());
  // The timings and clock take their defaults, and the launcher takes job_launcher.
  return HostSetup{std::move(*paths), connector::packaged_daemon_path(), {}, {}};
}

std::expected<void, std::string> supervise_daemon(const HostSetup& setup) {
  const HostPaths& paths = setup.paths;
  const HostTimings& timings = setup.timings;
  auto opened = HostSession::open(timings, setup.clock);
  if (!opened) return std::unexpected(opened.error());
  HostSession& session = *opened;
  const Clock& clock = session.clock();
  // The slot starts empty, and the connector's output goes to daemon.log in the install's logs
  // folder.
  WorkerSlot slot{nullptr, paths.daemon_exe, desktop::logs_folder(paths.install_root) / "daemon.log", setup.launcher};

  auto config = read_config(paths.config_path);
  // Without a config the host logs and ends with success, and no connector is started.
  if (!config) {
    host_log(paths.install_root, "connection config unavailable: " + escape_log_text(config.error()));
    return {};
  }
  // Given up on every way out of the loop.
  platform::KeepAwake keep_awake;
  // The connector is stopped before the stop is logged, so it never outlives the host.
  const auto stop_on_quit_marker = [&] {
    (void)stop_worker(slot, clock);
    host_log(paths.install_root, "host-stop reason=quit-marker");
  };

  // Leftovers go first. The commit runs before the refresh, which skips while a backup exists or a
  // connector is held. The task repair then inspects the connector that stays.
  remove_staging_leftovers(paths.install_root);
  remove_copy_leftovers(paths);
  if (commit_pending_upgrade(session, paths, slot, *config) == StepEnd::LeftOpen ||
      refresh_from_package(session, paths, slot, *config, setup.packaged_daemon) == StepEnd::LeftOpen) {
    stop_on_quit_marker();
    return {};
  }
  repair_task_definition(paths, session.timings().inspect_limit);

  for (;;) {
    if (quit_marker_exists()) {
      stop_on_quit_marker();
      return {};
    }
    keep_awake.want(keep_awake_wanted(paths.data_root));
    // The slot is empty at the first turn and after every stop_worker.
    if (!slot.held) {
      if (auto started = start_worker(slot); !started) {
        platform::print_line("failed to spawn daemon: " + started.error());
        // After the pause, continue returns to the quit-marker check before the next start.
        clock.sleep(timings.restart_pause);
        continue;
      }
    }
    auto ended = slot.held->wait(timings.turn_wait);
    // When the wait reports nothing, exit_code is asked as well, so an exit that the wait missed
    // is still seen.
    if (!ended) ended = slot.held->exit_code();
    if (!ended) {
      if (!heartbeat(session, paths, slot, *config)) {
        stop_on_quit_marker();
        return {};
      }
      continue;
    }
    // The code is taken before stop_worker empties the slot.
    const std::uint32_t code = *ended;
    (void)stop_worker(slot, clock);
    // Checked after the exit, so a connector that ended because the user quit is not started
    // again.
    if (quit_marker_exists()) {
      host_log(paths.install_root, "host-stop reason=quit-marker");
      return {};
    }
    if (code == 0) {
      host_log(paths.install_root, "host-stop reason=daemon-exit code=" + std::to_string(code));
      return {};
    }
    host_log(paths.install_root, "daemon-exit code=" + std::to_string(code));
    // A non-zero exit: pause, then the next turn starts the connector again.
    clock.sleep(timings.restart_pause);
  }
}

}  // namespace vdesk::host
