#include "update/updater.h"

#include <algorithm>
#include <chrono>

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "update/installer.h"
#include "update/program_end.h"
#include "update/records.h"
#include "update/update_manager.h"
#include "update/updater_steps.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater_steps;

// Whether the installation made this entry of its folder: its records and
// their temporary files, the updater, its downloads and the copies it made
// (with the marker, or named by the manifest and holding the program).
bool made_by_installation(const UpdaterContext& ctx, const InstallManifest& m, const fs::path& entry) {
  const auto name = platform::path_to_utf8(entry.filename());
  const auto updater = platform::path_to_utf8(updater_path(ctx.installation, ctx.extension).filename());
  const std::string manifest(kManifestName);
  if (name == manifest || (name.starts_with(manifest + ".") && name.ends_with(".tmp"))) return true;
  if (name == updater || name == updater + ".new") return true;
  if (name == kUpdaterLog || name == kUpdaterLock || name == kPackagesFolder) return true;
  if (!name.starts_with(kCopyPrefix)) return false;
  if (has_copy_marker(entry)) return true;
  return (name == m.current || (m.previous && name == *m.previous)) && holds_program(entry, m);
}

// The updater's own file. Windows keeps a running program's file but lets it
// be renamed within its volume: it moves out of the folder into the
// temporary folder, or, where that is on another volume, beside the
// installation's folder, with a note in the temporary folder naming it. The
// next run of an updater removes it; what stays is said.
std::optional<std::string> remove_own_file(const UpdaterContext& ctx, const fs::path& self) {
  if (!is_there(self)) return std::nullopt;
  const auto err = remove_all_retrying(ctx, self, ctx.remove_tree);
  if (!err) return std::nullopt;
  const std::string why = ": the running updater cannot remove its own file (" +
                          escape_log_text(platform::error_text(err)) + "); delete it once the uninstall has ended";
  for (const auto& folder : {platform::temp_dir(), ctx.installation.parent_path()}) {
    const auto aside = folder / u8(aside_name());
    if (const auto err = ctx.move_file(self, aside)) continue;  // on another volume, say: the next folder
    if (folder != platform::temp_dir()) note_leftover_updater(aside);
    return "left " + shown(aside) + why;
  }
  return "left " + shown(self) + why;
}

}  // namespace

int updater_uninstall(const UpdaterContext& ctx) {
  // A folder with no installation in it is left as it is: no lock, no log.
  if (!is_there(ctx.installation / u8(kManifestName))) {
    platform::write_stderr("varnimoth-updater: no installation in " + shown(ctx.installation) + "\n");
    return 1;
  }
  remove_leftover_updaters(ctx);
  std::unique_ptr<platform::FileLock> lock;
  const auto m = lock_and_read(ctx, 0ms, lock);
  if (!m) return 1;
  const auto say = [](const std::string& line) { platform::write_stdout("varnimoth-updater: " + line + "\n"); };
  const auto complain = [&ctx](const std::string& line) { log(ctx, line); };
  // The lock and the log are the installation's only beside its marked lock.
  const bool own_records = lock_is_marked(*lock);

  // The manifest, the log, the lock and the updater go last: until the
  // manifest goes, uninstall can be run again to finish what is left.
  const auto self = updater_path(ctx.installation, ctx.extension);
  std::vector<fs::path> own, kept;
  for (const auto& entry : folder_entries(ctx.installation)) {
    const auto name = platform::path_to_utf8(entry.filename());
    if (name == kManifestName || entry == self) continue;
    if (name == kUpdaterLog || name == kUpdaterLock) {
      if (!own_records) kept.push_back(entry);
      continue;
    }
    (made_by_installation(ctx, *m, entry) ? own : kept).push_back(entry);
  }

  // Nothing of the installation may run while its files go: no program from
  // its copies, no other updater. Programs the user keeps beside them run on.
  std::vector<fs::path> places{self};
  for (const auto& entry : own)
    if (platform::path_to_utf8(entry.filename()).starts_with(kCopyPrefix)) places.push_back(entry);
  if (const auto running = end_programs_running_from(places, ctx.program_end, complain); !running.empty()) {
    complain("uninstall stopped before it changed anything: the program still runs; end it and run uninstall again");
    return 1;
  }
  // A file another program holds would stop the removal half way, after the
  // hook took the autostart value and the connector away: looked for first.
  for (const auto& entry : own) {
    if (const auto held = ctx.held_file_in(entry)) {
      complain("could not remove " + shown(held->first) + ": " + escape_log_text(platform::error_text(held->second)));
      complain(
          "uninstall stopped before it changed anything: a program holds that file; end it and run uninstall "
          "again");
      return 1;
    }
  }
  ctx.step("ended");
  const auto program = program_of(ctx, *m);
  bool hook_ran = false;
  if (std::error_code ec; fs::is_regular_file(program, ec)) {
    // One that was ended counts as one that failed: the removal goes on.
    (void)run_hook(ctx, program, kHookBeforeUninstall, m->version, ctx.uninstall_hook_limit);
    hook_ran = true;
  } else
    log(ctx, "hook " + std::string(kHookBeforeUninstall) + " not run: " + shown(program) +
                 " is gone (a run before this one ran it)");
  ctx.step("hook-ran");
  // The current copy last of the copies: its program is the hook of a run to repeat.
  std::stable_partition(own.begin(), own.end(),
                        [&](const fs::path& e) { return platform::path_to_utf8(e.filename()) != m->current; });
  const auto report_kept = [&] {
    for (const auto& entry : kept) say("kept " + shown(entry) + ": not made by this installation");
  };
  bool failed = false;
  for (const auto& entry : own) {
    if (const auto err = remove_all_retrying(ctx, entry, ctx.remove_tree)) {
      complain("could not remove " + shown(entry) + ": " + escape_log_text(platform::error_text(err)));
      failed = true;
    }
  }
  const auto manifest = ctx.installation / u8(kManifestName);
  if (!failed) {
    if (const auto err = remove_all_retrying(ctx, manifest, ctx.remove_tree)) {
      complain("could not remove " + shown(manifest) + ": " + escape_log_text(platform::error_text(err)));
      failed = true;
    }
  }
  if (failed) {
    // The installation stays, so its program starts at log-on as before: the
    // hook took the autostart value away, and it comes back.
    if (std::error_code ec; hook_ran && fs::is_regular_file(program, ec)) {
      register_autostart(ctx, program);
      complain("the autostart value names " + shown(program) + " again");
    }
    complain("uninstall not finished: " + std::string(kManifestName) +
             " stays, so that running uninstall again removes what is left");
    report_kept();
    return 1;
  }
  ctx.step("manifest-removed");

  // What stays of these is said below.
  if (own_records) (void)remove_all_retrying(ctx, ctx.installation / u8(kUpdaterLog), ctx.remove_tree);
  lock.reset();
  if (own_records) (void)remove_all_retrying(ctx, ctx.installation / u8(kUpdaterLock), ctx.remove_tree);
  const auto self_left = remove_own_file(ctx, self);
  const auto folder_left = platform::remove_empty_folder(ctx.installation);

  say("uninstalled " + m->version + " from " + shown(ctx.installation));
  report_kept();
  for (const auto name : {kUpdaterLog, kUpdaterLock})
    if (own_records && is_there(ctx.installation / u8(name)))
      say("left " + shown(ctx.installation / u8(name)) + ": it could not be removed");
  if (self_left) say(*self_left);
  if (is_there(ctx.installation) && kept.empty() && folder_left)
    say("left " + shown(ctx.installation) + ", emptied: " + escape_log_text(platform::error_text(folder_left)) +
        " (a program may have it as its current folder)");
  return 0;
}

}  // namespace vdesk::update
