// The window's way of running the installed connector: one command line at a
// time, output captured in two temporary files, killed at its deadline.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "connector/status_probe.h"
#include "connector/tasks.h"
#include "platform/elevate.h"

namespace vdesk::gui {

// Success: the connector's standard output, untouched. Error: the text shown.
using DaemonResult = std::expected<std::string, std::string>;

struct DaemonTarget {
  std::filesystem::path program;
  std::filesystem::path working_folder;
  // "NAME=value" entries the child gets.
  std::vector<std::string> environment;
};

// The installed connector, started in its install root with this window's
// environment plus VARNIMOTH_ENV and VARNIMOTH_DESKTOP_BINARY.
DaemonTarget installed_daemon_target();

// "varnimoth-daemon-<pid>-<ns>" + ".out" / ".err" in `folder`.
std::pair<std::filesystem::path, std::filesystem::path> daemon_output_paths(const std::filesystem::path& folder,
                                                                            std::uint32_t pid,
                                                                            std::uint64_t unix_nanos);

void remove_daemon_command_output(const std::filesystem::path& output, const std::filesystem::path& error);

struct DaemonRunTimings {
  std::chrono::milliseconds poll_interval{50};
};

// Whether the installed connector's program is there. Only a file known to be
// absent says no; a folder that cannot be read leaves it to the run to report.
bool daemon_installed();

DaemonResult run_daemon_command_at(const DaemonTarget& target, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout, const DaemonRunTimings& timings = {});
DaemonResult run_daemon_command(const std::vector<std::string>& arguments, std::uint64_t timeout_seconds);

// Refuses while the installed connector is of another build than this window.
std::expected<void, std::string> check_daemon_build_at(const DaemonTarget& target, std::string_view own_build_id);
std::expected<void, std::string> check_daemon_build();

// The `taskState` text of "daemon status --json"; nothing on any failure.
std::optional<std::string> daemon_task_state_at(const DaemonTarget& target);
std::optional<std::string> daemon_task_state();

// Admin mode from the stored `runAsAdmin` switch, else from the run level of
// the connector's scheduled task ("highest", ASCII case ignored).
bool admin_mode_from(std::optional<bool> run_as_admin, const std::optional<std::string>& task_run_level);

// The status probe for this deployment; the empty probe when the deployment
// or its data root cannot be found.
connector::DaemonStatusProbe inspect_local_daemon();

struct HealthWait {
  std::function<connector::DaemonStatusProbe()> inspect = inspect_local_daemon;
  Clock clock;
  int probes = 120;
  std::chrono::milliseconds pause{250};
};
// Bounded by the number of probes, not by the clock.
std::expected<void, std::string> wait_daemon_healthy(const HealthWait& wait = {});

struct StartIfNeeded {
  std::filesystem::path quit_marker;
  std::function<connector::DaemonStatusProbe()> inspect;
  std::function<DaemonResult()> start;
};
// Starts a configured connector that is not healthy, unless the user quit it.
std::expected<void, std::string> ensure_daemon_started_with(const StartIfNeeded& steps);
// The same for this deployment's installed connector.
std::expected<void, std::string> ensure_daemon_started();

// Member of the local Administrators group: the membership check says so, or
// the token is a UAC-filtered administrator's (whose check says no).
bool administrators_member_from(const platform::AdministratorsToken& token);
bool is_administrators_member();

std::filesystem::path daemon_install_root();
std::expected<std::filesystem::path, std::string> deployment_data_root();

// What the lifecycle path asks of the system; tests replace parts of it.
struct ConnectorSystem {
  std::function<bool()> is_elevated = [] { return platform::is_elevated(); };
  std::function<bool()> administrators_member = [] { return is_administrators_member(); };
  // Run level of the named scheduled task; nothing when it cannot be read.
  std::function<std::optional<std::string>(std::string_view task)> task_run_level;
  // Empty starter: the system's elevation prompt.
  platform::ElevatedRunner elevated;
  HealthWait health;
};
// The system's own answers throughout.
ConnectorSystem installed_connector_system();

// Admin mode: the stored `runAsAdmin`, else the task's run level.
std::expected<bool, std::string> admin_mode_enabled(const ConnectorSystem& system);

// The installed connector through the elevation prompt, its result waited
// for at most 180 s; `label` names the action in the prompt's messages.
DaemonResult run_daemon_command_elevated(const ConnectorSystem& system, const std::vector<std::string>& arguments,
                                         const std::string& label);
// "daemon install" for this deployment and executable, elevated, with
// "--config <code>" when a code is given.
DaemonResult install_daemon_elevated(const ConnectorSystem& system, const std::optional<std::string>& config_code);

// One lifecycle action: direct from an elevated window or outside admin
// mode, elevated in admin mode. Takes no lock; callers hold the lifecycle lock.
DaemonResult run_daemon_action(const ConnectorSystem& system, const std::vector<std::string>& arguments,
                               const std::string& label);
DaemonResult run_daemon_action(const std::vector<std::string>& arguments, const std::string& label);

// The running executable as text (invalid parts as U+FFFD), or the system's text.
std::expected<std::string, std::string> desktop_executable_text();

}  // namespace vdesk::gui
