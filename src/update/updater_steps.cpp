/*
 * Shared helpers for the updater's apply, install and uninstall work. They log to the
 * installation's log and to stderr, run child programs within a time limit (hooks, the autostart
 * registration), start the program, and clear moved-aside updater files together with the notes
 * that point to them. They also take the installation lock by polling, and make and recognise copy
 * folders by their marker file. lock_and_read takes the lock before it reads the manifest, so the
 * manifest cannot change under a run that holds it.
 */
#include "update/updater_steps.h"

#include <algorithm>
#include <chrono>

#include "common/log_text.h"
#include "connector/install_steps.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/system.h"
#include "update/records.h"

namespace vdesk::update::updater_steps {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Accepts kUpdaterStem, "-", one or more decimal digits, then ".old" (the 4 subtracted
// characters), such as "<stem>-4711.old"; "<stem>-.old" and "<stem>-12a.old" are refused.
bool is_aside_name(std::string_view name) {
  const std::string prefix = std::string(kUpdaterStem) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(".old")) return false;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Each line goes to the installation's log and also to stderr with the updater's prefix, so a
// caller sees it without opening the log.
void log(const UpdaterContext& ctx, const std::string& line) {
  append_log(ctx.installation, line);
  platform::write_stderr("varnimoth-updater: " + line + "\n");
}

fs::path u8(std::string_view s) { return platform::path_from_utf8(s); }

std::string shown(const fs::path& path) { return escape_log_text(platform::path_to_utf8(path)); }

fs::path program_of(const UpdaterContext& ctx, const InstallManifest& m) {
  return ctx.installation / u8(m.current) / u8(m.program);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// Three outcomes: an error when the program could not be started, an exit code when it ended
// within `limit`, or nullopt when it was terminated after the limit passed.
std::expected<std::optional<std::uint32_t>, std::string> run_within(const fs::path& program,
                                                                    const std::vector<std::string>& arguments,
                                                                    std::chrono::milliseconds limit) {
  auto started = platform::start_bounded_run(program, arguments);
  if (!started) return std::unexpected(started.error());
  if (const auto code = (*started)->wait(limit)) return code;
  (*started)->terminate();
  // Its end is waited for, so no file of it is held; a killed process ends.
  (void)(*started)->wait(30s);
  return std::nullopt;
}

// Only a hook that ran past its limit yields a reason, which apply's finish_update treats as cause
// for a rollback; a hook that could not be started, or that ended with any exit code, is only
// logged and yields nullopt.
std::optional<std::string> run_hook(const UpdaterContext& ctx, const fs::path& program, std::string_view hook,
                                    const std::string& version, std::chrono::milliseconds limit) {
  const std::string named = "hook " + std::string(hook);
  const auto ran = run_within(program, {std::string(hook), version}, limit);
  if (!ran) {
    log(ctx, named + " not started: " + escape_log_text(ran.error()));
    return std::nullopt;
  }
  if (*ran) {
    log(ctx, named + " " + escape_log_text(version) + " exit " + std::to_string(**ran));
    return std::nullopt;
  }
  // "--varnimoth-after-update": "its after-update hook".
  const auto short_name = hook.substr(std::min(hook.size(), std::string_view("--varnimoth-").size()));
  const std::string why =
      "its " + std::string(short_name) + " hook did not end within " + seconds_text(limit) + " and was ended";
  log(ctx, named + " " + escape_log_text(version) + ": " + why);
  return why;
}

void register_autostart(const UpdaterContext& ctx, const fs::path& program) {
  const auto run = connector::autostart_registration(program);
  if (!run) return;
  // Only a registration that was started and then timed out is logged; a start failure or any exit
  // code passes silently.
  if (const auto ran = run_within(run->program, run->arguments, ctx.autostart_limit); ran && !*ran)
    log(ctx, "reg.exe did not end within " + seconds_text(ctx.autostart_limit) +
                 " and was ended: the autostart value may not name " + shown(program));
}

// The program runs with its own copy folder as its working folder; on failure the error is logged
// and nullptr returned, which callers test before they wait on it.
std::unique_ptr<platform::StartedProcess> start_program(const UpdaterContext& ctx, const fs::path& program) {
  auto started = platform::start_process(program, {}, program.parent_path());
  if (!started) {
    log(ctx, escape_log_text(started.error()));
    return nullptr;
  }
  log(ctx, "started " + shown(program) + " pid " + std::to_string((*started)->pid()));
  return std::move(*started);
}

// The current pid keeps the name distinct between updater processes, and it is built to match
// is_aside_name.
std::string aside_name() { return std::string(kUpdaterStem) + "-" + std::to_string(platform::current_pid()) + ".old"; }

namespace {

constexpr std::string_view kNoteEnd = ".where";

// A moved-aside updater file, a file (not a link) with an aside name; true
// once it is not there.
bool remove_aside(const fs::path& path) {
  // symlink_status does not follow links, so a link carrying an aside name is left alone. The
  // function returns false for it, as it does for any non-file or wrongly named entry.
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return true;
  if (type != fs::file_type::regular || !is_aside_name(platform::path_to_utf8(path.filename()))) return false;
  return !platform::remove_tree(path);
}

}  // namespace

// The note goes into the temp folder as the aside file's name plus ".where", holding its absolute
// path, so that remove_leftover_updaters can find an aside file in a folder it does not scan; if
// the path cannot be made absolute, it is written as given.
void note_leftover_updater(const fs::path& aside) {
  std::error_code ec;
  auto full = fs::absolute(aside, ec);
  if (ec) full = aside;
  // Written whole or not at all; without it the file is only said.
  (void)platform::write_file_atomically(
      platform::temp_dir() / u8(platform::path_to_utf8(aside.filename()) + std::string(kNoteEnd)),
      platform::path_to_utf8(full));
}

// Aside files are searched for in the temp folder and in the installation's parent; notes are read
// only in the temp folder.
void remove_leftover_updaters(const UpdaterContext& ctx) {
  for (const auto& folder : {platform::temp_dir(), ctx.installation.parent_path()}) {
    for (const auto& entry : folder_entries(folder)) {
      const auto name = platform::path_to_utf8(entry.filename());
      if (is_aside_name(name)) {
        (void)remove_aside(entry);
      } else if (folder == platform::temp_dir() && name.ends_with(kNoteEnd) &&
                 is_aside_name(std::string_view(name).substr(0, name.size() - kNoteEnd.size()))) {
        // A note names only a file of that very name; it goes with the file.
        const auto noted = platform::read_file(entry);
        // An unreadable note is kept for a later run.
        if (!noted) continue;
        const auto aside = platform::path_from_utf8(*noted);
        // replace_extension strips ".where", so the note "<stem>-12.old.where" may only name an
        // absolute path ending in "<stem>-12.old"; any other note is deleted, and the path it
        // names is never touched.
        if (aside.filename() != entry.filename().replace_extension() || !aside.is_absolute()) {
          (void)platform::remove_tree(entry);
          continue;
        }
        // The note goes only once its file is gone, so a file still held open is tried again on a
        // later run.
        if (remove_aside(aside)) (void)platform::remove_tree(entry);
      }
    }
  }
}

// Up to 10 attempts with 200 ms between them, at most 1.8 s of sleeping in all; the last attempt's
// error, or none, is returned.
std::error_code remove_all_retrying(const UpdaterContext& ctx, const fs::path& path,
                                    const std::function<std::error_code(const fs::path&)>& remove) {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) ctx.clock.sleep(200ms);
    ec = remove(path);
    if (!ec) break;
  }
  return ec;
}

// Marked means the lock's content equals kLockMark exactly; unreadable content counts as unmarked.
bool lock_is_marked(const platform::FileLock& lock) {
  const auto content = lock.content();
  return content && *content == kLockMark;
}

// Only an empty lock file is given the mark; one with other content, or unreadable, stays as it
// is, and a failed write is only logged.
void mark_installation_lock(const UpdaterContext& ctx, platform::FileLock& lock) {
  const auto content = lock.content();
  if (!content || !content->empty()) return;
  if (const auto err = lock.write(kLockMark))
    log(ctx, "mark " + std::string(kUpdaterLock) + " failed: " + escape_log_text(platform::error_text(err)));
}

// An error from try_lock_file ends the wait at once; only a lock held by another process is waited
// on, in steps of 200 ms. With a limit of 0 ms, as install uses, there is a single attempt, and
// the clock check fails before the waiting line is logged.
std::expected<std::unique_ptr<platform::FileLock>, std::string> lock_installation(const UpdaterContext& ctx,
                                                                                  std::chrono::milliseconds limit) {
  const auto path = ctx.installation / u8(kUpdaterLock);
  const auto end = ctx.clock.now() + limit;
  for (bool first = true;; first = false) {
    auto lock = platform::try_lock_file(path);
    if (!lock) return std::unexpected("lock " + platform::path_to_utf8(path) + " failed: " + lock.error());
    if (*lock) return std::move(*lock);
    if (ctx.clock.now() >= end) return std::unexpected(std::string("another updater is at work"));
    // Said once, so a slow update shows in the log why it has not begun.
    if (first) log(ctx, "another updater is at work; waiting for it to finish");
    ctx.clock.sleep(200ms);
  }
}

// The lock reaches the caller's `lock` before the manifest is read, so it stays held even when
// this returns nullopt for an unreadable manifest; the lock is marked only after the manifest read
// succeeds.
std::optional<InstallManifest> lock_and_read(const UpdaterContext& ctx, std::chrono::milliseconds limit,
                                             std::unique_ptr<platform::FileLock>& lock) {
  auto locked = lock_installation(ctx, limit);
  if (!locked) {
    log(ctx, escape_log_text(locked.error()));
    return std::nullopt;
  }
  lock = std::move(*locked);
  auto m = read_manifest(ctx.installation);
  if (!m) {
    log(ctx, escape_log_text(m.error()));
    return std::nullopt;
  }
  mark_installation_lock(ctx, *lock);
  return std::move(*m);
}

// A real folder (not a link) holding a regular marker file; any file system error reads as
// unmarked.
bool has_copy_marker(const fs::path& copy) {
  std::error_code ec;
  return fs::symlink_status(copy, ec).type() == fs::file_type::directory &&
         fs::symlink_status(copy / u8(kCopyMarker), ec).type() == fs::file_type::regular;
}

bool holds_program(const fs::path& copy, const InstallManifest& m) {
  std::error_code ec;
  return fs::symlink_status(copy, ec).type() == fs::file_type::directory &&
         fs::is_regular_file(copy / u8(m.program), ec);
}

std::string marker_text() { return "made by varnimoth-updater\n"; }

// An existing marked folder is removed and rebuilt, and anything unmarked is refused. The marker
// is written right after the folder is made, so a later failed copy leaves a folder that the next
// run may remove.
std::expected<void, std::string> make_copy_folder(const UpdaterContext& ctx, const fs::path& copy) {
  std::error_code ec;
  const auto name = platform::path_to_utf8(copy.filename());
  if (fs::symlink_status(copy, ec).type() != fs::file_type::not_found) {
    if (!has_copy_marker(copy))
      return std::unexpected(platform::path_to_utf8(copy) + " is in the way: it was not made by this installer");
    if (const auto err = remove_all_retrying(ctx, copy))
      return std::unexpected("remove " + name + " failed: " + escape_log_text(platform::error_text(err)));
  }
  if (const auto err = platform::make_directories(copy))
    return std::unexpected("create " + name + " failed: " + escape_log_text(platform::error_text(err)));
  if (const auto err = platform::write_file(copy / u8(kCopyMarker), marker_text()))
    return std::unexpected("write " + name + " marker failed: " + platform::error_text(err));
  return {};
}

// Links are not followed, so a dangling link also counts as there.
bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace vdesk::update::updater_steps
