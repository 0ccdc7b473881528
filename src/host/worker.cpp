/*
 * Starts and stops the connector worker that a WorkerSlot holds. start_worker runs the slot's
 * launcher with "daemon run" from the executable's folder. job_launcher's launcher creates a
 * kill-on-close job, prepares and rotates the log, and spawns with an environment derived from the
 * inherited one. stop_worker takes the worker out of the slot, terminates it, waits within a limit
 * for the job to drain, then releases it.
 */
#include "host/worker.h"

#include "desktop/paths.h"
#include "host/host_log.h"
#include "host/host_paths.h"
#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace vdesk::host {

std::vector<std::string> child_env_entries(const platform::EnvPairs& inherited, std::string_view deployment_code,
                                           const std::optional<std::string>& desktop_binary,
                                           std::optional<std::uint32_t> owner_pid, std::optional<bool> elevated) {
  // The program's own names: an inherited one never reaches the child. An
  // inherited desktop path stays unless one is supplied.
  platform::EnvironmentChange change;
  change.removed = {"PORT", "VARNIMOTH_PORT", "VARNIMOTH_ENV", "VARNIMOTH_WORKER_OWNER_PID",
                    "VARNIMOTH_DESKTOP_ELEVATED"};
  change.sorted = true;
  // VARNIMOTH_ENV is always set, even to an empty code; the other names appear only when their
  // argument is given.
  change.set.emplace_back("VARNIMOTH_ENV", deployment_code);
  if (desktop_binary) change.set.emplace_back("VARNIMOTH_DESKTOP_BINARY", *desktop_binary);
  if (owner_pid) change.set.emplace_back("VARNIMOTH_WORKER_OWNER_PID", std::to_string(*owner_pid));
  // A false flag gives "0"; no flag leaves the name absent, since it was removed above.
  if (elevated) change.set.emplace_back("VARNIMOTH_DESKTOP_ELEVATED", *elevated ? "1" : "0");
  return platform::environment_with(inherited, change);
}

std::vector<std::string> connector_environment(bool owner_id) {
  // An unresolvable deployment still starts the child, with an empty code.
  const std::string code = desktop::resolve_deployment().value_or(std::string());
  std::optional<std::string> desktop_binary;
  if (auto exe = platform::current_exe_path()) desktop_binary = platform::path_text(*exe);
  // Only an owner_id request puts this process's pid in the child; job_launcher passes false.
  const auto owner = owner_id ? std::optional(platform::current_pid()) : std::nullopt;
  return child_env_entries(platform::environment(), code, desktop_binary, owner, platform::is_elevated());
}

std::expected<std::unique_ptr<platform::JobProcess>, std::string> spawn_in_job(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& log_path, const std::filesystem::path& folder, bool owner_id) {
  auto job = platform::create_kill_on_close_job();
  if (!job) return std::unexpected(job.error());

  const auto log_folder = log_path.parent_path();
  // An empty path, or one with no relative part such as a bare root, has no folder to create and
  // is refused.
  if (log_path.empty() || !log_path.has_relative_path()) return std::unexpected(std::string("log path has no parent"));
  if (auto ec = platform::make_directories(log_folder)) return std::unexpected(platform::error_text(ec));
  // A failed rotation stops the start: the connector never runs on an unrotated log.
  if (auto rotated = rotate_log(log_path, 2); !rotated) return std::unexpected(rotated.error());

  platform::JobSpawnRequest request{program, arguments, folder, connector_environment(owner_id), log_path};
  return std::move(**job).spawn(request);
}

ConnectorLauncher job_launcher() {
  return [](const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::filesystem::path& log_path,
            const std::filesystem::path& folder) { return spawn_in_job(program, arguments, log_path, folder, false); };
}

std::expected<void, std::string> start_worker(WorkerSlot& slot) {
  // A held worker makes this a successful no-op, so a second start never launches a duplicate.
  if (slot.held) return {};
  auto folder = slot.daemon_exe.parent_path();
  // A bare file name such as daemon.exe has an empty parent, so the worker then runs in the
  // current folder.
  if (folder.empty()) folder = ".";
  auto started = slot.launch(slot.daemon_exe, {"daemon", "run"}, slot.log_path, folder);
  if (!started) return std::unexpected(started.error());
  slot.held = std::move(*started);
  return {};
}

std::expected<void, std::string> stop_worker(WorkerSlot& slot, const Clock& clock, const StopTimings& timings) {
  // The slot is emptied first, so even a failed terminate leaves it free for a later start_worker.
  auto held = std::move(slot.held);
  if (!held) return {};
  // The caller gets only this result; the drain wait below runs either way, and its timeout is not
  // an error.
  std::expected<void, std::string> result = held->terminate(1);
  const auto deadline = clock.now() + timings.drain_limit;
  for (;;) {
    // A failing query counts as processes still running.
    const auto active = held->active_processes();
    if (active && *active == 0) break;
    if (clock.now() >= deadline) break;
    clock.sleep(timings.drain_poll);
  }
  held.reset();  // process, then job: anything left in the job ends here
  return result;
}

}  // namespace vdesk::host
