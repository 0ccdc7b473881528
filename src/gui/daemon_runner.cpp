/*
 * Runs the installed connector program as a child process and turns its answers into results for
 * the window. run_daemon_command_at starts the child with standard output and error sent to two
 * temporary files, polls it until it exits or its deadline passes, then reads and removes the
 * files and maps the exit code to a DaemonResult. The build check, the task-state query and the
 * start helpers all go through that one runner. Admin-mode actions go through the elevation prompt
 * instead, and run_daemon_action picks between the two from the window's elevation and the stored
 * or scheduled-task admin setting. The resolved deployment supplies the install root, the data
 * root and the environment the child gets.
 */
#include "gui/daemon_runner.h"

#include <thread>

#include "common/build_info.h"
#include "common/json.h"
#include "common/text.h"
#include "connector/report_text.h"
#include "connector/tasks.h"
#include "desktop/paths.h"
#include "desktop/settings.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

// Unreadable or not UTF-8: empty. The files are this process's own, of any size.
std::string read_utf8_or_empty(const std::filesystem::path& path) {
  // A failed read and bytes that are not valid UTF-8 both end up as an empty string, which the
  // callers treat as no output at all.
  auto bytes = platform::read_file(path, platform::kAnyFileSize);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

}  // namespace

DaemonTarget installed_daemon_target() {
  platform::EnvironmentChange change;
  // Each variable is added only when it resolves; if neither does, the child simply inherits this
  // window's environment unchanged.
  if (auto code = desktop::resolve_deployment()) change.set.emplace_back("VARNIMOTH_ENV", *code);
  if (auto exe = platform::current_exe_path())
    change.set.emplace_back("VARNIMOTH_DESKTOP_BINARY", platform::path_to_utf8(*exe));
  return {desktop::installed_daemon_exe(), daemon_install_root(),
          platform::environment_with(platform::environment(), change)};
}

std::pair<std::filesystem::path, std::filesystem::path> daemon_output_paths(const std::filesystem::path& folder,
                                                                            std::uint32_t pid,
                                                                            std::uint64_t unix_nanos) {
  // The pid and the start time keep runs from different processes and successive runs apart, e.g.
  // pid 12 at 345 ns gives "varnimoth-daemon-12-345.out" and "varnimoth-daemon-12-345.err".
  const std::string stem = "varnimoth-daemon-" + std::to_string(pid) + "-" + std::to_string(unix_nanos);
  return {folder / platform::path_from_utf8(stem + ".out"), folder / platform::path_from_utf8(stem + ".err")};
}

void remove_daemon_command_output(const std::filesystem::path& output, const std::filesystem::path& error) {
  // A process that has just ended may still hold its inherited handles for a
  // moment (seen under Wine), so a removal that finds the file is retried briefly.
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    std::filesystem::remove(error, ignored);
    // Returns as soon as both paths are gone; after 40 tries, about 2 s of 50 ms pauses, any file
    // still there is left behind without an error.
    if (!std::filesystem::exists(output, ignored) && !std::filesystem::exists(error, ignored)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool daemon_installed() {
  std::error_code ec;
  if (std::filesystem::exists(desktop::installed_daemon_exe(), ec)) return true;
  // A missing file gives false; any other error, such as a folder that cannot be read, gives true
  // so the later run reports the real failure.
  return ec && !platform::is_not_found(ec);
}

DaemonResult run_daemon_command_at(const DaemonTarget& target, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout, const DaemonRunTimings& timings) {
  const auto [out_path, err_path] =
      daemon_output_paths(platform::temp_dir(), platform::current_pid(), platform::unix_time_nanos());
  auto child = platform::start_with_output_files(
      {target.program, arguments, target.working_folder, target.environment, out_path, err_path});
  // Files the failed start may already have created are removed before the error is returned.
  if (!child) {
    remove_daemon_command_output(out_path, err_path);
    // The system's text alone ("No such file or directory") does not say which file.
    std::string what = "cannot start " + platform::path_to_utf8(target.program);
    std::error_code ec;
    // The working folder is named only when it is not an existing directory, e.g. "cannot start X
    // in Y: <system text>".
    if (!std::filesystem::is_directory(target.working_folder, ec))
      what += " in " + platform::path_to_utf8(target.working_folder);
    return std::unexpected(what + ": " + child.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::uint32_t> exit_code;
  for (;;) {
    // The poll gives an error, an empty value while the child still runs, or its exit code.
    auto state = child->poll();
    if (!state) {
      remove_daemon_command_output(out_path, err_path);
      return std::unexpected(state.error());
    }
    if (*state) {
      exit_code = **state;
      break;
    }
    // Past the deadline the child is killed and waited for; exit_code stays empty, and that is
    // what marks the timeout below.
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_and_wait();
      break;
    }
    std::this_thread::sleep_for(timings.poll_interval);
  }

  // The files are read only after the child has ended or been killed, so nothing more is written
  // to them.
  std::string output = read_utf8_or_empty(out_path);
  std::string error = read_utf8_or_empty(err_path);
  remove_daemon_command_output(out_path, err_path);

  if (!exit_code) {
    if (error.empty()) return std::unexpected(std::string("daemon command timed out"));
    return std::unexpected("daemon command timed out: " + std::string(trim_unicode(error)));
  }
  if (*exit_code == 0) return output;
  // A non-zero exit reports standard error when there is any, else standard output, e.g. exit code
  // 1 with empty standard error and "not configured" on standard output gives the error "not
  // configured".
  return std::unexpected(error.empty() ? std::move(output) : std::move(error));
}

DaemonResult run_daemon_command(const std::vector<std::string>& arguments, std::uint64_t timeout_seconds) {
  // Seconds beyond what the clock can add mean "no practical limit".
  const auto cap = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(24 * 365 * 100)).count();
  // The cap is 100 years, 3,153,600,000 s; any larger request, up to the uint64 maximum, is
  // clamped to it so the deadline sum in run_daemon_command_at stays in range.
  const auto secs = timeout_seconds > static_cast<std::uint64_t>(cap) ? cap : static_cast<long long>(timeout_seconds);
  return run_daemon_command_at(installed_daemon_target(), arguments, std::chrono::seconds(secs));
}

std::expected<void, std::string> check_daemon_build_at(const DaemonTarget& target, std::string_view own_build_id) {
  auto version = run_daemon_command_at(target, {"--version"}, std::chrono::seconds(10));
  if (!version) return std::unexpected(version.error());
  const auto installed = connector::build_commit_suffix(trim_unicode(*version));
  const auto own = connector::build_commit_suffix(own_build_id);
  // A mismatch is refused only when both build ids yield a commit suffix; if either has none, the
  // check passes.
  if (installed && own && *installed != *own) return std::unexpected(std::string("接入器正在升级，请稍后再试"));
  return {};
}

std::expected<void, std::string> check_daemon_build() {
  return check_daemon_build_at(installed_daemon_target(), BUILD_ID);
}

std::optional<std::string> daemon_task_state_at(const DaemonTarget& target) {
  auto output = run_daemon_command_at(target, {"daemon", "status", "--json"}, std::chrono::seconds(10));
  if (!output) return std::nullopt;
  const auto value = json::parse(trim_unicode(*output));
  if (!value || !value->is_object()) return std::nullopt;
  const auto field = json::find_unique(*value, "taskState");
  // A repeated taskState key, a missing one and a value that is not a string all give nothing.
  if (!field || !*field || !(*field)->is_string()) return std::nullopt;
  return (*field)->string;
}

std::optional<std::string> daemon_task_state() { return daemon_task_state_at(installed_daemon_target()); }

bool admin_mode_from(std::optional<bool> run_as_admin, const std::optional<std::string>& task_run_level) {
  // A stored value wins whenever present, so a stored false overrides a task that runs at
  // "highest".
  if (run_as_admin) return *run_as_admin;
  return task_run_level && ascii_iequals(*task_run_level, "highest");
}

connector::DaemonStatusProbe inspect_local_daemon() {
  auto code = desktop::resolve_deployment();
  if (!code) return {};
  auto root = desktop::data_root(*code);
  if (!root) return {};
  return connector::probe_daemon_status(*root, platform::make_http_client());
}

std::expected<void, std::string> wait_daemon_healthy(const HealthWait& wait) {
  for (int i = 0; i < wait.probes; ++i) {
    // Returns at the first healthy probe. With the defaults, 120 probes and 250 ms pauses add up
    // to 30 s of sleeping, the figure in the message; the probes' own time comes on top.
    if (wait.inspect().status_ok) return {};
    wait.clock.sleep(wait.pause);
  }
  return std::unexpected(std::string("Daemon health did not become ready within 30 seconds"));
}

std::expected<void, std::string> ensure_daemon_started_with(const StartIfNeeded& steps) {
  std::error_code ec;
  // A quit marker means the connector is left stopped; an error while checking the path counts as
  // no marker.
  if (std::filesystem::is_regular_file(steps.quit_marker, ec)) return {};
  const auto probe = steps.inspect();
  // An unconfigured connector and a healthy one both need nothing, so only a configured, unhealthy
  // one is started.
  if (!probe.configured || probe.status_ok) return {};
  if (auto started = steps.start(); !started) return std::unexpected(started.error());
  return {};
}

std::expected<void, std::string> ensure_daemon_started() {
  return ensure_daemon_started_with({desktop::quit_marker_path(), inspect_local_daemon, [] {
                                       return run_daemon_command({"daemon", "start"}, 180);
                                     }});
}

bool administrators_member_from(const platform::AdministratorsToken& token) {
  // An unknown membership answer counts as no, so only a UAC-filtered administrator token can
  // still make it yes.
  return token.member.value_or(false) || token.filtered_administrator;
}

bool is_administrators_member() { return administrators_member_from(platform::administrators_token()); }

std::filesystem::path daemon_install_root() {
  // Without a resolved deployment, the folder of the desktop executable serves as the install
  // root.
  if (auto code = desktop::resolve_deployment()) return desktop::install_root(*code);
  return desktop::desktop_exe_dir();
}

std::expected<std::filesystem::path, std::string> deployment_data_root() {
  auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  if (auto root = desktop::data_root(*code)) return *root;
  return std::unexpected("找不到部署 " + *code + " 的数据目录");
}

ConnectorSystem installed_connector_system() {
  ConnectorSystem system;
  // Only the run-level query is filled in here; the other members keep the defaults the struct
  // declares.
  system.task_run_level = [](std::string_view task) { return connector::current_task_run_level(task); };
  return system;
}

std::expected<bool, std::string> admin_mode_enabled(const ConnectorSystem& system) {
  auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  auto root = deployment_data_root();
  if (!root) return std::unexpected(root.error());
  const auto stored = desktop::load_desktop_settings(*root);
  // No settings, or settings without runAsAdmin, fall through to the scheduled task's run level.
  if (stored && stored->run_as_admin) return *stored->run_as_admin;
  // When no run-level query is set, the level is nothing and admin mode comes out false.
  const auto level = system.task_run_level ? system.task_run_level(connector::daemon_task_name(*code)) : std::nullopt;
  return admin_mode_from(std::nullopt, level);
}

DaemonResult run_daemon_command_elevated(const ConnectorSystem& system, const std::vector<std::string>& arguments,
                                         const std::string& label) {
  const platform::ElevatedRequest request{desktop::installed_daemon_exe(), arguments, daemon_install_root(),
                                          std::chrono::seconds(180), label};
  auto output = platform::run_elevated(request, system.elevated);
  if (!output) return std::unexpected(output.error());
  // Success hands back only the captured standard output.
  if (output->exit_code == 0) return std::move(output->stdout_text);
  return std::unexpected(platform::elevated_error_text(*output, "管理员" + label + "失败"));
}

std::expected<std::string, std::string> desktop_executable_text() {
  auto exe = platform::current_exe_path();
  // The system's error text is read right after the failed call, before anything else can replace
  // it.
  if (!exe) return std::unexpected(platform::last_error_text());
  return platform::path_text(*exe);
}

DaemonResult install_daemon_elevated(const ConnectorSystem& system, const std::optional<std::string>& config_code) {
  auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  auto exe = desktop_executable_text();
  if (!exe) return std::unexpected(exe.error());
  // The configuration code, when given, is appended as one separate argument after "--config".
  std::vector<std::string> args{"daemon", "install", "--deployment", *code, "--desktop-executable", *exe};
  if (config_code) {
    args.emplace_back("--config");
    args.push_back(*config_code);
  }
  return run_daemon_command_elevated(system, args, "安装");
}

DaemonResult run_daemon_action(const ConnectorSystem& system, const std::vector<std::string>& arguments,
                               const std::string& label) {
  // An already elevated window runs the command directly, with no prompt.
  if (system.is_elevated()) return run_daemon_command(arguments, 180);
  // An error while reading admin mode counts as admin mode off, so the command runs directly.
  if (auto admin = admin_mode_enabled(system); admin && *admin)
    return run_daemon_command_elevated(system, arguments, label);
  return run_daemon_command(arguments, 180);
}

DaemonResult run_daemon_action(const std::vector<std::string>& arguments, const std::string& label) {
  return run_daemon_action(installed_connector_system(), arguments, label);
}

}  // namespace vdesk::gui
