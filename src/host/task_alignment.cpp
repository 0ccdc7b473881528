/*
 * Registers the scheduled task from the service definition reported by inspecting the packaged
 * connector, then decides whether the task may run. align_host_task re-registers only on a
 * mismatch and skips everything when a highest-run-level task needs elevation this process lacks.
 * It disables the task when no config file exists, and otherwise ends the task's current run. Each
 * outcome is one line, logged and returned; errors return unlogged.
 */
#include "host/task_alignment.h"

#include "connector/tasks.h"
#include "desktop/paths.h"
#include "host/child_commands.h"
#include "host/host_log.h"
#include "host/host_paths.h"
#include "host/running_build.h"
#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

namespace protocol = varnimoth::protocol;

bool task_up_to_date(const std::optional<protocol::TaskDefinition>& expected, std::string_view name) {
  // With no expected definition the task counts as outdated, so its XML is registered anyway.
  if (!expected) return false;
  auto current = connector::query_task(name);
  if (!current || !*current) return false;  // a query that cannot run counts as no task
  // The registered task is compared for the user in USERNAME, or for an empty name when that
  // variable is unset.
  return protocol::task_definition_matches(*expected, **current, platform::get_env("USERNAME").value_or(""));
}

// Writes the report line to the host log under the install root and hands the same text back as
// the successful result.
std::string logged(const HostPaths& paths, std::string line) {
  host_log(paths.install_root, line);
  return line;
}

// The connector the task runs now, so that ending the task can wait for it.
std::optional<std::uint32_t> running_connector_pid(const std::filesystem::path& data_root) {
  // An unreadable runtime file and an absent one both give no pid, so the task is then ended with
  // no pid to wait on.
  auto state = read_runtime_state(data_root);
  if (!state || !*state) return std::nullopt;
  return (*state)->pid;
}

}  // namespace

AlignSources default_align_sources() { return {connector::packaged_daemon_path(), platform::current_exe_path()}; }

std::expected<std::string, std::string> align_host_task() { return align_host_task(default_align_sources()); }

std::expected<std::string, std::string> align_host_task(const AlignSources& sources) {
  auto paths = host_paths();
  if (!paths) return std::unexpected(paths.error());
  if (!platform::is_existing_file(sources.packaged_daemon))
    return std::unexpected("package daemon is missing: " + platform::path_text(sources.packaged_daemon));
  if (!sources.desktop_exe) return std::unexpected(platform::last_error_text());

  auto inspected = daemon_inspect(sources.packaged_daemon, paths->data_root, paths->install_root, *sources.desktop_exe,
                                  sources.inspect_limit);
  if (!inspected) return std::unexpected(inspected.error());
  const std::string& name = inspected->service.name;
  const auto& expected = inspected->service.definition;

  // Without a definition the task is always registered and the run level is
  // not looked at.
  const bool up_to_date = task_up_to_date(expected, name);
  // A task needing the highest run level is left untouched when this process is not elevated, and
  // that still counts as success.
  if (expected && connector::is_highest_run_level(expected->runLevel) && !platform::is_elevated())
    return logged(*paths, "align task=" + escape_log_text(name) + " skipped reason=highest-task-needs-elevation");

  bool registered = false;
  if (!up_to_date) {
    if (auto r = connector::register_task_xml(name, inspected->service.content); !r) return std::unexpected(r.error());
    registered = true;
  }
  const std::string registered_text = registered ? "true" : "false";

  // With no config file the task is disabled rather than ended, and the report says
  // configured=false.
  if (!platform::is_existing_file(paths->config_path)) {
    connector::run_schtasks({"/Change", "/TN", name, "/DISABLE"});
    return logged(*paths, "align task=" + escape_log_text(name) + " configured=false registered=" + registered_text);
  }
  if (platform::is_existing_file(desktop::quit_marker_path()))
    return logged(*paths, "align task=" + escape_log_text(name) + " registered=" + registered_text +
                              " started=false reason=quit");
  // Reached only with a config file and no quit marker.
  connector::end_task_and_wait(name, running_connector_pid(paths->data_root));
  return logged(*paths, "align task=" + escape_log_text(name) + " registered=" + registered_text +
                            " started=false reason=await-app");
}

}  // namespace vdesk::host
