/*
 * Runs start-up maintenance in the order supervise_daemon calls it. remove_copy_leftovers clears
 * stale temporary copies. commit_pending_upgrade settles an upgrade whose connector backup remains
 * by running a health gate, then commits on a pass or restores the backup otherwise.
 * refresh_from_package compares the packaged connector's build with the installed one and applies
 * it through a staged copy when they differ. repair_task_definition re-registers the scheduled
 * task when a connector of the same commit describes a different definition. The backup file's
 * presence is the shared sign that an upgrade is still open.
 */
#include "host/maintenance.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/build_info.h"
#include "connector/report_text.h"
#include "connector/tasks.h"
#include "host/child_commands.h"
#include "host/host_log.h"
#include "host/host_loop.h"
#include "host/running_build.h"
#include "host/upgrade.h"
#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/pid_alive.h"
#include "platform/stderr_line.h"
#include "platform/system.h"
#include "varnimoth/protocol/daemon_runtime.h"

namespace vdesk::host {
namespace {

using varnimoth::protocol::BuildIdComparison;

// Converts to the unsigned millisecond counts that the health gate takes.
std::uint64_t ms(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }
constexpr std::string_view kPackageStagingPrefix = ".varnimoth-upgrade-package-";

// An error while checking counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A missing file and a failed removal are both ignored.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Empty when USERNAME is unset, and used as the user when task definitions are compared.
std::string user_name() { return platform::get_env("USERNAME").value_or(""); }

// An upgrade cut short after registering its task but before moving its
// build in (or in the middle of a rollback) leaves the task of one build
// beside the other: the build that passed the gate keeps its own task. Done
// before the backups go, so a crash here is resolved by the next start.
void keep_task_of_installed_build(const HostPaths& paths, std::chrono::seconds inspect_limit) {
  auto inspected =
      daemon_inspect(paths.daemon_exe, paths.data_root, paths.install_root, desktop_exe_or_default(), inspect_limit);
  if (!inspected) {
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(inspected.error()));
    return;
  }
  const auto plan = task_plan_from(*inspected);
  // Nothing to do when the inspection yields no plan or the registered task already matches it.
  if (!plan || task_matches_plan(*plan)) return;
  if (auto done = connector::register_task_xml(plan->name, plan->content); !done)
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(done.error()));
}

}  // namespace

void remove_copy_leftovers(const HostPaths& paths) {
  std::vector<std::filesystem::path> folders;
  // Collects distinct parent folders. With host_paths' layout all three files sit in the install
  // root, so it is scanned once.
  for (const auto* file : {&paths.daemon_exe, &paths.daemon_exe_backup, &paths.task_xml_backup}) {
    auto folder = file->parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    // A file without a parent folder lies in the current directory.
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, ec);
    std::vector<std::filesystem::path> leftovers;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto owner = platform::copy_temp_owner(platform::path_to_utf8(it->path().filename()));
      std::error_code kind;
      // This process has copied nothing yet; a live other process's file may
      // be its copy under way (a second host, the updater).
      if (owner && it->symlink_status(kind).type() == std::filesystem::file_type::regular &&
          (*owner == platform::current_pid() || !platform::pid_alive(*owner)))
        leftovers.push_back(it->path());
    }
    // Removed only after the listing ends, so the iteration is not disturbed.
    for (const auto& path : leftovers) remove_quietly(path);
  }
}

StepEnd commit_pending_upgrade(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                               const varnimoth::protocol::DaemonConfig& config) {
  // No backup means no upgrade is open.
  if (!present(paths.daemon_exe_backup)) return StepEnd::Done;
  auto gate = GateResult::Failed;
  // A connector that will not start counts as a failed gate and leads to the rollback below.
  if (start_worker(slot)) {
    // The quit marker cuts this gate short too (see apply_daemon_upgrade).
    gate = wait_health_gate(session, paths.data_root, std::nullopt, ms(session.timings().pending_gate_hold),
                            ms(session.timings().pending_gate_extra), quit_marker_exists);
    if (gate == GateResult::Failed) log_exit_during_gate(paths, slot);
  }
  // Backups stay, so the next start runs this gate again.
  if (gate == GateResult::Interrupted) {
    host_log(paths.install_root, "pending-upgrade result=left-open reason=quit-marker");
    return StepEnd::LeftOpen;
  }
  if (gate == GateResult::Passed) {
    // The build kept: the new one, or the old one when the upgrade had not
    // moved it in yet.
    const auto kept = probe_running_build(session, paths.data_root);
    keep_task_of_installed_build(paths, session.timings().inspect_limit);
    remove_quietly(paths.daemon_exe_backup);
    remove_quietly(paths.task_xml_backup);
    // A probe error or an absent build is logged as "unknown".
    host_log(paths.install_root, "pending-upgrade result=committed installed=" +
                                     escape_log_text(kept && *kept ? **kept : std::string("unknown")));
    platform::print_line("committed previous upgrade after successful health gate");
    return StepEnd::Done;
  }
  std::optional<std::string> task_name;
  // The task name comes from the backup connector's own description. Without it, the saved task
  // XML is not registered again.
  if (auto inspected = daemon_inspect(paths.daemon_exe_backup, paths.data_root, paths.install_root,
                                      desktop_exe_or_default(), session.timings().inspect_limit)) {
    task_name = inspected->service.name;
  }
  (void)stop_worker(slot, session.clock());
  const bool restored = platform::atomic_copy(paths.daemon_exe_backup, paths.daemon_exe).has_value();
  // The saved task is restored only after a successful copy back, with a known name and a present
  // task backup.
  if (restored && task_name && present(paths.task_xml_backup)) {
    (void)connector::register_task_from_file(*task_name, paths.task_xml_backup);
  }
  const bool restarted = start_worker(slot).has_value();
  // Without the copy back the backup is the only working connector: keep
  // both backups so the next start tries again.
  if (restored) {
    remove_quietly(paths.daemon_exe_backup);
    remove_quietly(paths.task_xml_backup);
  }
  platform::print_line(kPendingRollbackMessage);
  // Probed at once, the restarted connector has not started listening yet.
  std::optional<std::string> running;
  if (restarted) {
    // Waits up to restored_answer_limit after a restart, otherwise probes once for whatever may be
    // running.
    running = await_running_build(session, paths.data_root, session.timings().restored_answer_limit);
  } else if (auto probed = probe_running_build(session, paths.data_root)) {
    running = *probed;
  }
  host_log(paths.install_root, "pending-upgrade result=rollback installed=" +
                                   escape_log_text(running.value_or("unknown")) + (restored ? "" : " backups=kept"));
  report_result(session, config, running, true, std::string(kPendingRollbackMessage));
  // A rollback still returns Done, so the loop goes on with the restored connector.
  return StepEnd::Done;
}

StepEnd refresh_from_package(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                             const varnimoth::protocol::DaemonConfig& config,
                             const std::filesystem::path& packaged_path) {
  // Reached with a backup only when the rollback could not copy back and kept it.
  if (present(paths.daemon_exe_backup)) {
    host_log(paths.install_root, "package-refresh skipped reason=pending-backup");
    return StepEnd::Done;
  }
  // The commit step starts a connector whenever it runs a gate, so the refresh only runs when no
  // upgrade was open.
  if (slot.held) {
    host_log(paths.install_root, "package-refresh skipped reason=daemon-running");
    return StepEnd::Done;
  }
  const auto packaged = daemon_version(packaged_path, session.timings().version_limit);
  const auto installed = daemon_version(paths.daemon_exe, session.timings().version_limit);
  if (!packaged)
    host_log(paths.install_root, "package-refresh probe=package error=" + escape_log_text(packaged.error()));
  if (!installed)
    host_log(paths.install_root, "package-refresh probe=installed error=" + escape_log_text(installed.error()));
  const auto as_optional = [](const auto& v) -> std::optional<std::string_view> {
    if (v) return std::string_view(*v);
    return std::nullopt;
  };
  // Only Different leads to a refresh. Same leaves things as they are, and so does any other
  // result, which is logged as "unreadable".
  const auto decision = varnimoth::protocol::compare_build_ids(as_optional(packaged), as_optional(installed));
  const char* word = decision == BuildIdComparison::Different ? "refresh"
                     : decision == BuildIdComparison::Same    ? "aligned"
                                                              : "unreadable";
  // A connector's --version output is its own text: escaped like server texts.
  host_log(paths.install_root, "package-refresh package=" + escape_log_text(packaged.value_or("unreadable")) +
                                   " installed=" + escape_log_text(installed.value_or("unreadable")) +
                                   " decision=" + word);
  if (decision != BuildIdComparison::Different) return StepEnd::Done;
  // The staged copy is placed in the install root under the package staging prefix and a unique
  // suffix.
  const auto staged =
      paths.install_root / platform::path_from_utf8(std::string(kPackageStagingPrefix) + platform::unique_suffix());
  if (auto copied = platform::atomic_copy(packaged_path, staged); !copied) {
    host_log(paths.install_root, "package-refresh stage failed: " + escape_log_text(copied.error()));
    return StepEnd::Done;
  }
  const auto upgraded =
      apply_daemon_upgrade(session, paths, slot, config,
                           UpgradeRequest{staged, *packaged, ms(session.timings().package_gate_hold),
                                          ms(session.timings().package_gate_extra), "package", std::nullopt, false});
  // The staged copy is removed whatever the outcome, and LeftOpen is returned only when the
  // upgrade's error says the gate was cut short.
  remove_quietly(staged);
  return !upgraded && upgraded.error().left_open ? StepEnd::LeftOpen : StepEnd::Done;
}

void repair_task_definition(const HostPaths& paths, std::chrono::seconds inspect_limit) {
  const auto desktop_exe = platform::current_exe_path();
  if (!desktop_exe) {
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(platform::last_error_text()));
    return;
  }
  auto inspected = daemon_inspect(paths.daemon_exe, paths.data_root, paths.install_root, *desktop_exe, inspect_limit);
  if (!inspected) {
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(inspected.error()));
    return;
  }
  // Repairs only when both build ids carry a commit suffix and the suffixes are equal, so a
  // connector of another commit keeps its task as it is.
  const auto theirs = connector::build_commit_suffix(inspected->buildId);
  const auto ours = connector::build_commit_suffix(BUILD_ID);
  if (!theirs || !ours || *theirs != *ours) return;
  const auto& service = inspected->service;
  if (!service.definition) return;
  auto registered = connector::query_task(service.name);
  if (!registered) {
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(registered.error()));
    return;
  }
  // A task that is not registered is not created here.
  if (!*registered) return;
  // A task that needs the highest run level can only be registered elevated, so an unelevated host
  // leaves it.
  if (connector::is_highest_run_level(service.definition->runLevel) && !platform::is_elevated()) return;
  if (varnimoth::protocol::task_definition_matches(*service.definition, **registered, user_name())) return;
  if (auto done = connector::register_task_xml(service.name, service.content); !done) {
    host_log(paths.install_root, "task definition repair failed: " + escape_log_text(done.error()));
  }
}

}  // namespace vdesk::host
