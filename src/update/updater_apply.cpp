#include "update/updater.h"

#include <chrono>

#include "common/log_text.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/system.h"
#include "update/installer.h"
#include "update/records.h"
#include "update/updater_steps.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater_steps;

fs::path packages(const UpdaterContext& ctx) { return ctx.installation / u8(kPackagesFolder); }

// The record first, then the download it names.
void drop_pending(const UpdaterContext& ctx) {
  for (const auto& path : {packages(ctx) / u8(kPendingName), packages(ctx)})
    if (const auto err = ctx.remove_tree(path))
      log(ctx, "remove " + shown(path) + " failed: " + escape_log_text(platform::error_text(err)));
}

// The copies the manifest names are this installation's; one made before
// copies carried the marker gets it here, so that later runs know it.
void mark_named_copies(const UpdaterContext& ctx, const InstallManifest& m) {
  for (const auto* name : {&m.current, m.previous ? &*m.previous : nullptr}) {
    if (!name) continue;
    const auto copy = ctx.installation / u8(*name);
    if (!has_copy_marker(copy) && holds_program(copy, m))
      (void)platform::write_file(copy / u8(kCopyMarker), marker_text());
  }
}

// Copies that the manifest does not name are left-overs of a stopped run
// (or of a copy still in use when its successor was started); only those this
// layer made go.
void remove_stray_copies(const UpdaterContext& ctx, const InstallManifest& m) {
  for (const auto& entry : folder_entries(ctx.installation)) {
    const auto name = platform::path_to_utf8(entry.filename());
    if (!name.starts_with(kCopyPrefix) || name == m.current || (m.previous && name == *m.previous)) continue;
    if (!has_copy_marker(entry)) continue;
    if (const auto err = remove_all_retrying(ctx, entry, ctx.remove_tree))
      log(ctx, "remove " + escape_log_text(name) + " failed: " + escape_log_text(platform::error_text(err)));
  }
}

std::expected<Release, std::string> read_pending(const UpdaterContext& ctx) {
  auto bytes = platform::read_file(packages(ctx) / u8(kPendingName));
  if (!bytes) return std::unexpected(std::string("no pending update"));
  return parse_pending(*bytes);
}

// Copies the checked staging files into a new copy folder and checks them there.
std::expected<void, std::string> build_copy(const UpdaterContext& ctx, const Release& pending, const fs::path& copy) {
  const auto staging = packages(ctx) / u8(pending.version);
  for (const auto& f : pending.files)
    if (auto r = verify_file(staging / u8(f.path), f); !r) return std::unexpected("staged file " + r.error());
  ctx.step("verified");
  if (auto made = make_copy_folder(ctx, copy); !made) return made;
  bool first = true;
  for (const auto& f : pending.files) {
    const auto target = copy / u8(f.path);
    if (auto err = platform::make_directories(target.parent_path()))
      return std::unexpected("create folder for " + f.path + " failed: " + platform::error_text(err));
    if (const auto err = ctx.copy_file(staging / u8(f.path), target))
      return std::unexpected("copy " + f.path + " failed: " + platform::error_text(err));
    if (const auto err = platform::make_executable(target))
      return std::unexpected("make " + f.path + " executable failed: " + platform::error_text(err));
    if (first) ctx.step("copying");
    first = false;
  }
  for (const auto& f : pending.files)
    if (auto r = verify_file(copy / u8(f.path), f); !r) return std::unexpected("copied file " + r.error());
  ctx.step("copied");
  return {};
}

// Goes back to the copy the manifest keeps as previous: manifest, the hook
// and the autostart value of that copy, then it is started and the failed
// copy removed.
int roll_back(const UpdaterContext& ctx, const InstallManifest& m, const std::string& reason) {
  if (!m.previous || !m.previous_version) {
    // Without its version the manifest cannot name that copy again.
    const std::string left = m.previous && m.unreadable_previous_version
                                 ? " and the previous copy's version " +
                                       escape_log_text(*m.unreadable_previous_version) +
                                       " is not a version: it is not gone back to"
                                 : " and no previous copy is left";
    log(ctx, "update to " + m.version + " failed (" + reason + ")" + left);
    return 1;
  }
  InstallManifest back = m;
  back.current = *m.previous;
  back.version = *m.previous_version;
  back.previous.reset();
  back.previous_version.reset();
  if (auto r = platform::write_file_atomically(ctx.installation / u8(kManifestName), format_manifest(back)); !r) {
    log(ctx, escape_log_text(r.error()));
    return 1;
  }
  log(ctx, "update to " + m.version + " rolled back to " + escape_log_text(back.current) + ": " + reason);
  (void)run_hook(ctx, program_of(ctx, back), kHookAfterUpdate, back.version, ctx.hook_limit);
  register_autostart(ctx, program_of(ctx, back));
  start_program(ctx, program_of(ctx, back));
  remove_stray_copies(ctx, back);
  return 1;
}

bool confirmed(const UpdaterContext& ctx) {
  const auto m = read_manifest(ctx.installation);
  return m && !m->previous;
}

// Waits until the new copy confirms that it runs (it drops `previous` from
// the manifest once its role is up), ends, or the limit passes; a copy still
// running then is ended. Nothing once confirmed, else why not.
std::optional<std::string> wait_for_confirmation(const UpdaterContext& ctx, const fs::path& path,
                                                 platform::StartedProcess& program) {
  const auto deadline = ctx.clock.now() + ctx.confirm_limit;
  for (;;) {
    if (confirmed(ctx)) return std::nullopt;
    if (const auto code = program.wait(0ms)) {
      // It may have confirmed just before it ended.
      if (confirmed(ctx)) return std::nullopt;
      return "it ended with " + platform::exit_status_text(*code) + " before it came up";
    }
    if (ctx.clock.now() >= deadline) break;
    ctx.clock.sleep(ctx.confirm_poll);
  }
  program.terminate();
  (void)program.wait(30s);
  if (confirmed(ctx)) {
    // It came up just as it was ended: it runs again.
    start_program(ctx, path);
    return std::nullopt;
  }
  return "it did not come up within " + seconds_text(ctx.confirm_limit) + " and was ended";
}

// From the moment the manifest names the new copy: hook, start, then wait
// until the new copy shows that it runs; a copy that does not is rolled back.
int finish_update(const UpdaterContext& ctx, InstallManifest m) {
  if (auto pending = read_pending(ctx); pending && pending->version == m.version) drop_pending(ctx);
  if (const auto hung = run_hook(ctx, program_of(ctx, m), kHookAfterUpdate, m.version, ctx.hook_limit))
    return roll_back(ctx, m, *hung);
  ctx.step("hook-ran");
  const auto started = start_program(ctx, program_of(ctx, m));
  if (!started) return roll_back(ctx, m, "it could not be started");
  ctx.step("started");
  if (const auto failed = wait_for_confirmation(ctx, program_of(ctx, m), *started)) return roll_back(ctx, m, *failed);
  ctx.step("finished");
  if (auto now = read_manifest(ctx.installation)) m = std::move(*now);
  remove_stray_copies(ctx, m);
  register_autostart(ctx, program_of(ctx, m));
  log(ctx, "updated to " + m.version);
  return 0;
}

}  // namespace

int updater_apply(const UpdaterContext& ctx, std::uint32_t wait_pid) {
  remove_leftover_updaters(ctx);
  // The program ends by itself once the page has the answer of its update
  // command; one that does not within the grace is asked to, then ended.
  if (!platform::wait_for_pid_exit(wait_pid, ctx.program_end_grace) &&
      !end_program(wait_pid, ctx.program_end, [&ctx](const std::string& line) { log(ctx, line); })) {
    log(ctx, "update not applied: the program (pid " + std::to_string(wait_pid) + ") still runs");
    return 1;
  }
  ctx.step("waited");
  std::unique_ptr<platform::FileLock> lock;
  const auto m = lock_and_read(ctx, 10min, lock);
  if (!m) return 1;
  mark_named_copies(ctx, *m);
  if (m->previous) {
    log(ctx, "finishing the switch to " + escape_log_text(m->current));
    return finish_update(ctx, *m);
  }
  remove_stray_copies(ctx, *m);
  auto pending = read_pending(ctx);
  if (!pending) {
    // Nothing to apply (an earlier run did it, or one stopped after its new
    // copy came up): the program is started again all the same, and the
    // autostart value names the copy that is current.
    log(ctx, escape_log_text(pending.error()));
    register_autostart(ctx, program_of(ctx, *m));
    return start_program(ctx, program_of(ctx, *m)) ? 0 : 1;
  }
  const auto order = compare_versions(pending->version, m->version);
  bool has_program = false;
  for (const auto& f : pending->files) has_program = has_program || f.path == m->program;
  if (!order || *order != std::strong_ordering::greater || !has_program) {
    log(ctx, "pending update " + pending->version + " dropped: not a newer copy of " + escape_log_text(m->program));
    drop_pending(ctx);
    start_program(ctx, program_of(ctx, *m));
    return 1;
  }

  const std::string copy_name = std::string(kCopyPrefix) + pending->version;
  const auto copy = ctx.installation / u8(copy_name);
  if (auto r = build_copy(ctx, *pending, copy); !r) {
    log(ctx, "update " + pending->version + " dropped: " + escape_log_text(r.error()));
    if (has_copy_marker(copy))
      if (const auto err = platform::remove_tree(copy))
        log(ctx, "remove " + copy_name + " failed: " + escape_log_text(platform::error_text(err)));
    drop_pending(ctx);
    start_program(ctx, program_of(ctx, *m));
    return 1;
  }

  InstallManifest next = *m;
  next.version = pending->version;
  next.current = copy_name;
  next.previous = m->current;
  next.previous_version = m->version;
  if (auto r = platform::write_file_atomically(ctx.installation / u8(kManifestName), format_manifest(next)); !r) {
    log(ctx, escape_log_text(r.error()));
    start_program(ctx, program_of(ctx, *m));
    return 1;
  }
  ctx.step("switched");
  log(ctx, "switched to " + copy_name);
  drop_pending(ctx);
  ctx.step("pending-cleared");
  return finish_update(ctx, next);
}

}  // namespace vdesk::update
