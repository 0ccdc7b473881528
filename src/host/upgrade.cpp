#include "host/upgrade.h"

#include <array>
#include <chrono>
#include <system_error>

#include "connector/tasks.h"
#include "desktop/paths.h"
#include "host/child_commands.h"
#include "host/host_log.h"
#include "host/host_loop.h"
#include "host/running_build.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/os_error.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

using varnimoth::protocol::DaemonConfig;

constexpr std::string_view kPackageName = "varnimoth-windows-x64.exe";
constexpr const char* kOrderOrigin = "desktop/sync";

std::uint64_t ms(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

void stderr_line(std::string_view line) { platform::write_stderr_line(line); }

// The build id and error texts can come from the server. `restored`, once the
// rollback has put the old build back: what runs then.
void log_rollback(const HostPaths& paths, std::string_view origin, std::string_view build_id, std::string_view error,
                  std::string_view restored = {}) {
  host_log(paths.install_root, "install result=rollback origin=" + std::string(origin) +
                                   " build=" + escape_log_text(build_id) + " error=" + escape_log_text(error) +
                                   std::string(restored));
}

std::optional<std::string> probed_or_nothing(HostSession& session, const std::filesystem::path& data_root) {
  auto probed = probe_running_build(session, data_root);
  if (!probed) return std::nullopt;
  return *probed;
}

// The build that runs after a rollback, once it answers: probed at once it
// has not started listening yet.
std::optional<std::string> restored_build(HostSession& session, const HostPaths& paths, bool restarted) {
  if (!restarted) return probed_or_nothing(session, paths.data_root);
  return await_running_build(session, paths.data_root, session.timings().restored_answer_limit);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void remove_tree_quietly(const std::filesystem::path& path) { (void)platform::remove_tree(path); }

// The task's XML exactly as schtasks printed it, kept for a rollback.
void back_up_task_xml(const HostPaths& paths, std::string_view task_name) {
  auto xml = connector::query_task_xml(task_name);
  if (!xml) {
    stderr_line("host: task xml backup failed: " + escape_log_text(xml.error()));
    return;
  }
  if (!*xml || !varnimoth::protocol::parse_task_xml(**xml)) return;
  const auto& dest = paths.task_xml_backup;
  const auto folder = dest.parent_path();
  if (folder.empty()) {
    stderr_line("host: task xml backup failed: no parent for " + platform::path_text(dest));
    return;
  }
  if (auto ec = platform::make_directories(folder)) {
    stderr_line("host: task xml backup failed: " + platform::error_text(ec));
    return;
  }
  if (auto written = platform::write_file_atomically(dest, **xml, platform::TempName::unique); !written)
    stderr_line("host: task xml backup failed: " + escape_log_text(written.error()));
}

// Logged once the old build is back, naming it: the line says what runs.
std::string rollback(HostSession& session, const HostPaths& paths, WorkerSlot& slot, const DaemonConfig& config,
                     const UpgradeRequest& request, std::string error) {
  (void)stop_worker(slot, session.clock());
  const bool restored = platform::atomic_copy(paths.daemon_exe_backup, paths.daemon_exe).has_value();
  if (restored) {
    std::error_code ec;
    if (request.task && std::filesystem::exists(paths.task_xml_backup, ec)) {
      (void)connector::register_task_from_file(request.task->name, paths.task_xml_backup);
    }
    remove_quietly(paths.daemon_exe_backup);
    remove_quietly(paths.task_xml_backup);
  }
  // On a failed restore both backups stay: the next start resolves them.
  const bool restarted = start_worker(slot).has_value();
  const auto running = restored_build(session, paths, restarted);
  log_rollback(paths, request.origin, request.build_id, error,
               restored ? " restored=" + escape_log_text(running.value_or("unknown")) : " restored=none backups=kept");
  if (request.report) report_result(session, config, running, true, error);
  return error;
}

// What a host ended at this moment leaves; the caller ends the host.
UpgradeError leave_open(const HostPaths& paths, const UpgradeRequest& request) {
  host_log(paths.install_root, "install result=left-open origin=" + request.origin +
                                   " build=" + escape_log_text(request.build_id) + " reason=quit-marker");
  return {"upgrade to buildId " + request.build_id + " left open: quit marker seen during the health gate", true};
}

// Through the one replace path: the new file's data reaches the disk before
// it takes the connector's name, and the folder after, so that once the gate
// commits and the backup goes a power cut cannot leave a partial connector.
// The old file may still be locked for a moment after its process ended: the
// rename is tried again within the budget.
std::expected<void, std::string> replace_daemon_exe(HostSession& session, const HostPaths& paths,
                                                    const std::filesystem::path& new_exe) {
  const auto& clock = session.clock();
  const auto deadline = clock.now() + session.timings().replace_budget;
  auto steps = session.replace_steps();
  steps.rename = [&session, &clock, deadline, rename = steps.rename](const std::filesystem::path& from,
                                                                     const std::filesystem::path& to) {
    for (;;) {
      const auto ec = rename(from, to);
      if (!ec || clock.now() >= deadline) return ec;
      clock.sleep(session.timings().replace_pause);
    }
  };
  if (auto r = platform::replace_through(
          new_exe, paths.daemon_exe, [] { return std::expected<void, std::string>{}; }, steps);
      !r)
    return std::unexpected("replace " + platform::path_text(paths.daemon_exe) + " failed: " + r.error());
  return {};
}

// Streams the body into the file and returns the digest's hex text.
std::expected<std::string, std::string> download_package(HostSession& session, std::string_view url,
                                                         const std::filesystem::path& file) {
  HostSession::DownloadTimeouts longer_reads(session);
  auto response = open_request(session, "GET", url);
  if (!response) return std::unexpected(response.error());
  const auto status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected("download failed: HTTP " + std::to_string(status));
  // One handle for the whole body; the swap flushes the file before it
  // takes the connector's name.
  auto out = platform::FileWriter::create(file);
  if (!out) {
    return std::unexpected("create " + platform::path_text(file) + " failed: " + platform::error_text(out.error()));
  }
  // The candidate is run for its checks: it must be executable where the
  // system keeps that apart from the file's contents.
  (void)platform::make_executable(file);
  const auto write_failed = [&file](std::error_code ec) {
    return std::unexpected("write " + platform::path_text(file) + " failed: " + platform::error_text(ec));
  };
  const auto read = [&response](std::span<char> buffer) { return (*response)->read(buffer); };
  const auto write = [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (auto ec = out->write(chunk)) return write_failed(ec);
    return {};
  };
  auto bytes = platform::sha256_of_stream(read, write);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ec = out->close()) return write_failed(ec);
  return platform::to_hex(*bytes);
}

// A backup that a rollback could not copy back is the last good connector
// and nothing may overwrite it, unless it holds the very bytes installed:
// then it protects nothing and goes, so the upgrade can make its own.
std::expected<void, std::string> clear_identical_backup(const HostPaths& paths) {
  std::error_code ec;
  if (!std::filesystem::exists(paths.daemon_exe_backup, ec)) return {};
  const auto kept = platform::sha256_of_file(paths.daemon_exe_backup);
  const auto installed = platform::sha256_of_file(paths.daemon_exe);
  if (kept && installed && *kept == *installed && std::filesystem::remove(paths.daemon_exe_backup, ec)) return {};
  return std::unexpected(std::string("create .bak failed: a backup from an earlier rollback is still in place"));
}

// An order refused before the installed connector was touched.
std::string refuse(HostSession& session, const DaemonConfig& config, const HostPaths& paths, std::string_view build_id,
                   std::string error) {
  host_log(paths.install_root, std::string("install result=refused origin=") + kOrderOrigin +
                                   " build=" + escape_log_text(build_id) + " reason=" + escape_log_text(error));
  return report_upgrade_failure(session, config, paths.data_root, std::move(error));
}

// Everything that refuses a candidate before the installed connector is touched.
std::expected<std::optional<TaskPlan>, std::string> check_candidate(HostSession& session, const HostPaths& paths,
                                                                    const varnimoth::protocol::InstallPlan& plan,
                                                                    const std::filesystem::path& file) {
  auto digest = download_package(session, plan.url, file);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != plan.sha256) {
    return std::unexpected("checksum mismatch: expected " + plan.sha256 + ", got " + *digest);
  }
  auto version = daemon_version(file, session.timings().version_limit);
  if (!version) return std::unexpected(version.error());
  if (*version != plan.buildId) {
    return std::unexpected("candidate --version " + *version + " does not match target " + plan.buildId);
  }
  auto inspected = daemon_inspect(file, paths.data_root, paths.install_root, desktop_exe_or_default(),
                                  session.timings().inspect_limit);
  if (!inspected) return std::unexpected(inspected.error());
  if (inspected->buildId != plan.buildId) {
    return std::unexpected("candidate inspect buildId " + inspected->buildId + " does not match target " +
                           plan.buildId);
  }
  return task_plan_from(*inspected);
}

}  // namespace

void log_exit_during_gate(const HostPaths& paths, WorkerSlot& slot) {
  if (!slot.held) return;
  if (const auto code = slot.held->exit_code())
    host_log(paths.install_root, "daemon-exit code=" + std::to_string(*code));
}

std::filesystem::path desktop_exe_or_default() {
  if (auto exe = platform::current_exe_path()) return *exe;
  return desktop::desktop_exe_dir() / "varnimoth-desktop.exe";
}

std::optional<TaskPlan> task_plan_from(const varnimoth::protocol::InspectResult& inspected) {
  if (!inspected.service.definition) return std::nullopt;
  return TaskPlan{inspected.service.name, inspected.service.content, *inspected.service.definition};
}

bool task_matches_plan(const TaskPlan& plan) {
  auto current = connector::query_task(plan.name);
  return current && *current &&
         varnimoth::protocol::task_definition_matches(plan.definition, **current,
                                                      platform::get_env("USERNAME").value_or(""));
}

std::string report_upgrade_failure(HostSession& session, const DaemonConfig& config,
                                   const std::filesystem::path& data_root, std::string error) {
  report_result(session, config, probed_or_nothing(session, data_root), true, error);
  return error;
}

std::string fail_upgrade_early(HostSession& session, const DaemonConfig& config, const HostPaths& paths,
                               std::string_view origin, std::string_view build_id, std::string error, bool report) {
  log_rollback(paths, origin, build_id, error);
  if (report) report_result(session, config, probed_or_nothing(session, paths.data_root), true, error);
  return error;
}

std::expected<void, UpgradeError> apply_daemon_upgrade(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                                                       const DaemonConfig& config, const UpgradeRequest& request) {
  if (auto cleared = clear_identical_backup(paths); !cleared) {
    return std::unexpected(UpgradeError{
        fail_upgrade_early(session, config, paths, request.origin, request.build_id, cleared.error(), request.report)});
  }
  if (auto stopped = stop_worker(slot, session.clock()); !stopped) {
    return std::unexpected(UpgradeError{fail_upgrade_early(session, config, paths, request.origin, request.build_id,
                                                           "stop daemon failed: " + stopped.error(), request.report)});
  }
  if (auto copied = platform::atomic_copy(paths.daemon_exe, paths.daemon_exe_backup); !copied) {
    return std::unexpected(UpgradeError{fail_upgrade_early(session, config, paths, request.origin, request.build_id,
                                                           "create .bak failed: " + copied.error(), request.report)});
  }
  if (request.task) {
    if (!task_matches_plan(*request.task)) {
      back_up_task_xml(paths, request.task->name);
      if (auto registered = connector::register_task_xml(request.task->name, request.task->content); !registered) {
        stderr_line("host: task re-registration failed, continuing daemon upgrade: " +
                    escape_log_text(registered.error()));
      }
    }
  }
  if (auto replaced = replace_daemon_exe(session, paths, request.new_exe); !replaced) {
    return std::unexpected(UpgradeError{rollback(session, paths, slot, config, request, replaced.error())});
  }
  if (auto started = start_worker(slot); !started) {
    return std::unexpected(UpgradeError{rollback(session, paths, slot, config, request, started.error())});
  }
  // Against the loop's rule, this wait watches the quit marker: the quit stops
  // the new build, and judging on would roll a healthy build back.
  switch (wait_health_gate(session, paths.data_root, request.build_id, request.hold_ms, request.extra_ms,
                           quit_marker_exists)) {
    case GateResult::Passed:
      break;
    case GateResult::Failed:
      log_exit_during_gate(paths, slot);
      return std::unexpected(UpgradeError{
          rollback(session, paths, slot, config, request, "health gate failed for buildId " + request.build_id)});
    case GateResult::Interrupted:
      return std::unexpected(leave_open(paths, request));
  }
  remove_quietly(paths.daemon_exe_backup);
  remove_quietly(paths.task_xml_backup);
  host_log(paths.install_root,
           "install result=ok origin=" + request.origin + " build=" + escape_log_text(request.build_id));
  if (request.report) report_result(session, config, request.build_id, false, std::nullopt);
  return {};
}

std::expected<void, UpgradeError> install_ordered_build(HostSession& session, const HostPaths& paths, WorkerSlot& slot,
                                                        const DaemonConfig& config,
                                                        const varnimoth::protocol::InstallPlan& plan,
                                                        const std::optional<std::string>& probed_build_id) {
  host_log(paths.install_root, "host-sync action=install target=" + escape_log_text(plan.buildId) +
                                   " installed=" + escape_log_text(probed_build_id.value_or("unknown")));
  // Refused before anything is downloaded.
  if (auto cleared = clear_identical_backup(paths); !cleared) {
    return std::unexpected(
        UpgradeError{fail_upgrade_early(session, config, paths, kOrderOrigin, plan.buildId, cleared.error(), true)});
  }
  const auto staging =
      paths.install_root / platform::path_from_utf8(std::string(kStagingPrefix) + platform::unique_suffix());
  if (auto ec = platform::make_directories(staging)) {
    return std::unexpected(UpgradeError{
        refuse(session, config, paths, plan.buildId, "create staging dir failed: " + platform::error_text(ec))});
  }
  const auto file = staging / kPackageName;
  auto candidate = check_candidate(session, paths, plan, file);
  if (!candidate) {
    auto error = refuse(session, config, paths, plan.buildId, candidate.error());
    remove_tree_quietly(staging);
    return std::unexpected(UpgradeError{std::move(error)});
  }
  auto result = apply_daemon_upgrade(
      session, paths, slot, config,
      UpgradeRequest{file, plan.buildId, ms(session.timings().ordered_gate_hold),
                     ms(session.timings().ordered_gate_extra), kOrderOrigin, std::move(*candidate), true});
  remove_tree_quietly(staging);
  return result;
}

}  // namespace vdesk::host
