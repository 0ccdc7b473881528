#include "update/updater.h"

#include <chrono>

#include "connector/install_steps.h"
#include "desktop/paths.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "update/installer.h"
#include "update/records.h"
#include "update/update_manager.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void log(const UpdaterContext& ctx, const std::string& line) {
  append_log(ctx.installation, line);
  platform::write_stderr("varnimoth-updater: " + line + "\n");
}

fs::path u8(std::string_view s) { return platform::path_from_utf8(s); }

fs::path packages(const UpdaterContext& ctx) { return ctx.installation / u8(kPackagesFolder); }

fs::path program_of(const UpdaterContext& ctx, const InstallManifest& m) {
  return ctx.installation / u8(m.current) / u8(m.program);
}

std::string program_name(const UpdaterContext& ctx) {
  auto name = u8("varnimoth-desktop");
  name += ctx.extension;
  return platform::path_to_utf8(name);
}

// The program with one of its hook arguments; hooks are waited for without a limit.
void run_hook(const UpdaterContext& ctx, const fs::path& program, std::string_view hook, const std::string& version) {
  const auto code = platform::run_inherited(program, {std::string(hook), version});
  if (!code) {
    log(ctx, "hook " + std::string(hook) + " not started: " + code.error());
    return;
  }
  log(ctx, "hook " + std::string(hook) + " " + version + " exit " + std::to_string(*code));
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// The after-update hook, waited for up to ctx.hook_limit: a hook that hangs
// must not hold the installation half switched. Nothing when it ended (its
// exit code is logged, not judged), else why it was ended.
std::optional<std::string> run_update_hook(const UpdaterContext& ctx, const fs::path& program,
                                           const std::string& version) {
  std::error_code ec;
  auto folder = fs::current_path(ec);
  if (ec) folder = ctx.installation;
  auto started = platform::start_process(program, {std::string(kHookAfterUpdate), version}, folder);
  if (!started) {
    log(ctx, "hook " + std::string(kHookAfterUpdate) + " not started: " + started.error());
    return std::nullopt;
  }
  if (const auto code = (*started)->wait(ctx.hook_limit)) {
    log(ctx, "hook " + std::string(kHookAfterUpdate) + " " + version + " exit " + std::to_string(*code));
    return std::nullopt;
  }
  (*started)->terminate();
  (void)(*started)->wait(30s);
  const std::string why = "its after-update hook did not end within " + seconds_text(ctx.hook_limit) + " and was ended";
  log(ctx, "hook " + std::string(kHookAfterUpdate) + " " + version + ": " + why);
  return why;
}

std::unique_ptr<platform::StartedProcess> start_program(const UpdaterContext& ctx, const fs::path& program) {
  auto started = platform::start_process(program, {}, program.parent_path());
  if (!started) {
    log(ctx, started.error());
    return nullptr;
  }
  log(ctx, "started " + platform::path_to_utf8(program) + " pid " + std::to_string((*started)->pid()));
  return std::move(*started);
}

// The name a running updater's file is moved to when it cannot be removed.
std::string aside_name() { return std::string(kUpdaterStem) + "-" + std::to_string(platform::current_pid()) + ".old"; }

bool is_aside_name(std::string_view name) {
  const std::string prefix = std::string(kUpdaterStem) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(".old")) return false;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Updater files that earlier uninstalls moved aside (a running program's
// file goes only once it has ended) are removed at the next run; one that
// still runs stays for a later one.
void remove_leftover_updaters(const UpdaterContext& ctx) {
  for (const auto& folder : {platform::temp_dir(), ctx.installation.parent_path()}) {
    for (const auto& entry : folder_entries(folder)) {
      std::error_code ec;
      if (is_aside_name(platform::path_to_utf8(entry.filename())) && fs::is_regular_file(entry, ec))
        (void)platform::remove_tree(entry);
    }
  }
}

// The record first, then the download it names.
void drop_pending(const UpdaterContext& ctx) {
  for (const auto& path : {packages(ctx) / u8(kPendingName), packages(ctx)})
    if (const auto err = platform::remove_tree(path))
      log(ctx, "remove " + platform::path_to_utf8(path) + " failed: " + platform::error_text(err));
}

// A program that has just ended can keep its files locked a moment longer on
// Windows (its image still mapped, a scanner looking at it): a few tries.
std::error_code remove_all_retrying(
    const UpdaterContext& ctx, const fs::path& path,
    const std::function<std::error_code(const fs::path&)>& remove = platform::remove_tree) {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) ctx.clock.sleep(200ms);
    ec = remove(path);
    if (!ec) break;
  }
  return ec;
}

// What this layer writes into its lock file: a file of that name without it
// is someone else's.
constexpr std::string_view kLockMark = "varnimoth-updater lock\n";

bool lock_is_marked(const platform::FileLock& lock) {
  const auto content = lock.content();
  return content && *content == kLockMark;
}

// A lock file that older updaters left empty in their installation gets the mark.
void mark_installation_lock(const UpdaterContext& ctx, platform::FileLock& lock) {
  const auto content = lock.content();
  if (!content || !content->empty()) return;
  if (const auto err = lock.write(kLockMark))
    log(ctx, "mark " + std::string(kUpdaterLock) + " failed: " + platform::error_text(err));
}

// Two updaters (an update applied twice, or applied again while the last
// one still finishes) would build and remove the same copies: the second
// waits until the first is done.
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

// The installation locked into `lock` and its manifest read; a failure of
// either is logged.
std::optional<InstallManifest> lock_and_read(const UpdaterContext& ctx, std::chrono::milliseconds limit,
                                             std::unique_ptr<platform::FileLock>& lock) {
  auto locked = lock_installation(ctx, limit);
  if (!locked) {
    log(ctx, locked.error());
    return std::nullopt;
  }
  lock = std::move(*locked);
  auto m = read_manifest(ctx.installation);
  if (!m) {
    log(ctx, m.error());
    return std::nullopt;
  }
  mark_installation_lock(ctx, *lock);
  return std::move(*m);
}

// A folder this layer made for a copy: it carries the marker (a link is never one).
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

// A new, empty copy folder with its marker. A folder of that name that this
// layer made (a stopped run's) is replaced; anything else there is not ours.
std::expected<void, std::string> make_copy_folder(const UpdaterContext& ctx, const fs::path& copy) {
  std::error_code ec;
  const auto name = platform::path_to_utf8(copy.filename());
  if (fs::symlink_status(copy, ec).type() != fs::file_type::not_found) {
    if (!has_copy_marker(copy))
      return std::unexpected(platform::path_to_utf8(copy) + " is in the way: it was not made by this installer");
    if (const auto err = remove_all_retrying(ctx, copy))
      return std::unexpected("remove " + name + " failed: " + platform::error_text(err));
  }
  if (const auto err = platform::make_directories(copy))
    return std::unexpected("create " + name + " failed: " + platform::error_text(err));
  if (const auto err = platform::write_file(copy / u8(kCopyMarker), marker_text()))
    return std::unexpected("write " + name + " marker failed: " + platform::error_text(err));
  return {};
}

// Copies that the manifest does not name are left-overs of a stopped run
// (or of a copy still in use when its successor was started); only those this
// layer made go.
void remove_stray_copies(const UpdaterContext& ctx, const InstallManifest& m) {
  for (const auto& entry : folder_entries(ctx.installation)) {
    const auto name = platform::path_to_utf8(entry.filename());
    if (!name.starts_with(kCopyPrefix) || name == m.current || (m.previous && name == *m.previous)) continue;
    if (!has_copy_marker(entry)) continue;
    if (const auto err = remove_all_retrying(ctx, entry))
      log(ctx, "remove " + name + " failed: " + platform::error_text(err));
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
    if (const auto err = platform::copy_file(staging / u8(f.path), target))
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
    log(ctx, "update to " + m.version + " failed (" + reason + ") and no previous copy is left");
    return 1;
  }
  InstallManifest back = m;
  back.current = *m.previous;
  back.version = *m.previous_version;
  back.previous.reset();
  back.previous_version.reset();
  if (auto r = platform::write_file_atomically(ctx.installation / u8(kManifestName), format_manifest(back)); !r) {
    log(ctx, r.error());
    return 1;
  }
  log(ctx, "update to " + m.version + " rolled back to " + back.current + ": " + reason);
  (void)run_update_hook(ctx, program_of(ctx, back), back.version);
  connector::register_autostart_for(program_of(ctx, back));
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
  if (const auto hung = run_update_hook(ctx, program_of(ctx, m), m.version)) return roll_back(ctx, m, *hung);
  ctx.step("hook-ran");
  const auto started = start_program(ctx, program_of(ctx, m));
  if (!started) return roll_back(ctx, m, "it could not be started");
  ctx.step("started");
  if (const auto failed = wait_for_confirmation(ctx, program_of(ctx, m), *started)) return roll_back(ctx, m, *failed);
  ctx.step("finished");
  if (auto now = read_manifest(ctx.installation)) m = std::move(*now);
  remove_stray_copies(ctx, m);
  connector::register_autostart_for(program_of(ctx, m));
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
    log(ctx, "finishing the switch to " + m->current);
    return finish_update(ctx, *m);
  }
  remove_stray_copies(ctx, *m);
  auto pending = read_pending(ctx);
  if (!pending) {
    // Nothing to apply (an earlier run did it, or one stopped after its new
    // copy came up): the program is started again all the same, and the
    // autostart value names the copy that is current.
    log(ctx, pending.error());
    connector::register_autostart_for(program_of(ctx, *m));
    return start_program(ctx, program_of(ctx, *m)) ? 0 : 1;
  }
  const auto order = compare_versions(pending->version, m->version);
  bool has_program = false;
  for (const auto& f : pending->files) has_program = has_program || f.path == m->program;
  if (!order || *order != std::strong_ordering::greater || !has_program) {
    log(ctx, "pending update " + pending->version + " dropped: not a newer copy of " + m->program);
    drop_pending(ctx);
    start_program(ctx, program_of(ctx, *m));
    return 1;
  }

  const std::string copy_name = std::string(kCopyPrefix) + pending->version;
  const auto copy = ctx.installation / u8(copy_name);
  if (auto r = build_copy(ctx, *pending, copy); !r) {
    log(ctx, "update " + pending->version + " dropped: " + r.error());
    if (has_copy_marker(copy))
      if (const auto err = platform::remove_tree(copy))
        log(ctx, "remove " + copy_name + " failed: " + platform::error_text(err));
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
    log(ctx, r.error());
    start_program(ctx, program_of(ctx, *m));
    return 1;
  }
  ctx.step("switched");
  log(ctx, "switched to " + copy_name);
  drop_pending(ctx);
  ctx.step("pending-cleared");
  return finish_update(ctx, next);
}

namespace {

// The system's text, said plainly first when the disk is full.
std::string failure_text(const std::error_code& ec) {
  const auto text = platform::error_text(ec);
  return platform::is_disk_full(ec) ? "disk full (" + text + ")" : text;
}

bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A placed file against its source: the same size and the same SHA-256.
std::expected<void, std::string> check_copy(const fs::path& from, const fs::path& to, const std::string& label) {
  std::error_code ec;
  const auto want = fs::file_size(from, ec);
  if (ec) return std::unexpected("read " + label + " failed: " + platform::error_text(ec));
  const auto got = fs::file_size(to, ec);
  if (ec) return std::unexpected("copied " + label + ": " + platform::error_text(ec));
  if (got != want)
    return std::unexpected("copied " + label + " holds " + std::to_string(got) + " of " + std::to_string(want) +
                           " bytes");
  const auto source_sum = platform::sha256_of_file(from);
  if (!source_sum) return std::unexpected("read " + label + " failed: " + source_sum.error());
  const auto copy_sum = platform::sha256_of_file(to);
  if (!copy_sum) return std::unexpected("read copied " + label + " failed: " + copy_sum.error());
  if (*source_sum != *copy_sum) return std::unexpected("copied " + label + " differs from its source (SHA-256)");
  return {};
}

std::expected<void, std::string> place_file(const UpdaterContext& ctx, const fs::path& from, const fs::path& to,
                                            const std::string& label) {
  if (const auto err = ctx.copy_file(from, to))
    return std::unexpected("copy " + label + " failed: " + failure_text(err));
  return check_copy(from, to, label);
}

// Every file of the program folder `source` into the new copy, each checked.
std::expected<void, std::string> copy_program_folder(const UpdaterContext& ctx, const fs::path& source,
                                                     const fs::path& copy) {
  std::error_code ec;
  bool first = true;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(source);
    const auto label = platform::path_to_utf8(relative);
    const auto target = copy / relative;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (const auto err = platform::make_directories(target))
        return std::unexpected("create folder " + label + " failed: " + failure_text(err));
      continue;
    }
    if (!it->is_regular_file(type_ec)) continue;
    if (const auto err = platform::make_directories(target.parent_path()))
      return std::unexpected("create folder for " + label + " failed: " + failure_text(err));
    if (auto placed = place_file(ctx, it->path(), target, label); !placed) return placed;
    if (first) ctx.step("copying");
    first = false;
  }
  if (ec) return std::unexpected("read " + platform::path_to_utf8(source) + " failed: " + platform::error_text(ec));
  return {};
}

// The after-install hook's log, where the hook started by this install appends its lines.
std::optional<fs::path> hook_log_path() {
  const auto code = desktop::resolve_deployment();
  if (!code) return std::nullopt;
  return desktop::logs_folder(desktop::install_root(*code)) / u8(kInstallHookLog);
}

std::uintmax_t size_or_zero(const std::optional<fs::path>& file) {
  std::error_code ec;
  const auto size = file ? fs::file_size(*file, ec) : 0;
  return ec ? 0 : size;
}

// The hook's failures are not the install's (its exit code stays 0), but the
// user is told, with the hook's own lines of this run.
void report_install_hook(const UpdaterContext& ctx, const std::optional<fs::path>& hook_log, std::uintmax_t from) {
  if (!hook_log) return;
  const auto text = platform::read_file(*hook_log);
  if (!text) return;
  const std::string_view lines = text->size() >= from ? std::string_view(*text).substr(from) : std::string_view(*text);
  if (lines.find(kInstallHookFailed) == std::string_view::npos) return;
  log(ctx, "the after-install hook reported errors (" + platform::path_to_utf8(*hook_log) + ")");
  std::string out = "varnimoth-updater: installed, but the after-install hook reported errors:\n";
  for (std::size_t at = 0; at < lines.size();) {
    auto end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    if (end > at) out += "  " + std::string(lines.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  platform::write_stdout(out);
}

// What a first install made, taken away again when it fails, so that the
// folder is as it was and a retry starts afresh.
struct InstallUndo {
  const UpdaterContext& ctx;
  std::optional<fs::path> made_folder{};  // the outermost folder the install made for the target
  bool own_log = false;                   // updater.log is an earlier run's: the failure goes there too
  std::vector<fs::path> made{};           // inside the target, in the order made
  std::unique_ptr<platform::FileLock> lock{};

  int fail(const std::string& text) {
    platform::write_stderr("varnimoth-updater: " + text + "\n");
    if (own_log) append_log(ctx.installation, "install failed: " + text);
    lock.reset();
    if (made_folder) {
      (void)remove_all_retrying(ctx, ctx.installation);
      // And the folders made above it, each only while empty.
      for (auto up = ctx.installation.parent_path();
           up != made_folder->parent_path() && !platform::remove_empty_folder(up);)
        up = up.parent_path();
      return 1;
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (const auto err = remove_all_retrying(ctx, *it))
        platform::write_stderr("varnimoth-updater: remove " + platform::path_to_utf8(*it) +
                               " failed: " + platform::error_text(err) + "\n");
    return 1;
  }
};

// Names a first install needs that something else may hold already: the
// downloads folder and the log are never there before an installation is
// (the log's first line follows the manifest); the updater's names are taken
// only by this very updater, its ".new" only beside the lock of an earlier
// run of this layer; a copy folder only with its marker. The lock file is
// checked before it is taken.
std::optional<fs::path> in_the_way(const UpdaterContext& ctx, const fs::path& copy, const fs::path& updater,
                                   bool own_lock) {
  for (const auto name : {kPackagesFolder, kUpdaterLog})
    if (is_there(ctx.installation / u8(name))) return ctx.installation / u8(name);
  const auto placed = updater_path(ctx.installation, ctx.extension);
  auto temp = placed;
  temp += ".new";
  if (!own_lock && is_there(temp)) return temp;
  std::error_code ec;
  if (is_there(placed) && !fs::equivalent(updater, placed, ec) && !check_copy(updater, placed, "").has_value())
    return placed;
  if (is_there(copy) && !has_copy_marker(copy)) return copy;
  return std::nullopt;
}

// Every file of `source` is in `copy`, the same.
bool copy_matches_source(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const auto relative = it->path().lexically_relative(source);
    if (!check_copy(it->path(), copy / relative, platform::path_to_utf8(relative))) return false;
  }
  return !ec;
}

std::string in_the_way_text(const fs::path& taken) {
  return platform::path_to_utf8(taken) + " is in the way: it was not made by this installer; " +
         "move it, or install into another folder";
}

}  // namespace

int updater_install(const UpdaterContext& ctx, const fs::path& source, const std::string& version,
                    const std::string& app_id, const fs::path& updater) {
  std::error_code ec;  // a question the file system cannot answer reads as "no"
  if (!is_semantic_version(version)) {
    platform::write_stderr("varnimoth-updater: version is not a semantic version\n");
    return 2;
  }
  const auto name = program_name(ctx);
  if (!fs::is_regular_file(source / u8(name), ec)) {
    platform::write_stderr("varnimoth-updater: " + name + " is missing from the source folder\n");
    return 1;
  }
  remove_leftover_updaters(ctx);
  InstallUndo undo{ctx};
  for (auto up = ctx.installation; !up.empty() && !is_there(up); up = up.parent_path()) {
    undo.made_folder = up;
    if (up == up.parent_path()) break;
  }
  if (auto err = platform::make_directories(ctx.installation)) {
    platform::write_stderr("varnimoth-updater: create " + platform::path_to_utf8(ctx.installation) +
                           " failed: " + platform::error_text(err) + "\n");
    return 1;
  }
  const auto lock_path = ctx.installation / u8(kUpdaterLock);
  const auto manifest_path = ctx.installation / u8(kManifestName);
  const bool had_lock = is_there(lock_path);
  const bool installed = is_there(manifest_path);
  auto lock = lock_installation(ctx, 0ms);
  if (!lock) return undo.fail(lock.error());
  undo.lock = std::move(*lock);
  // A lock file is this layer's only with its mark; an older updater's
  // installation has it empty.
  const bool own_lock = had_lock && lock_is_marked(*undo.lock);
  if (had_lock && !own_lock && !installed) {
    undo.lock.reset();
    return undo.fail(in_the_way_text(lock_path));
  }
  if (!had_lock) undo.made.push_back(lock_path);
  if (installed) mark_installation_lock(ctx, *undo.lock);
  if (!had_lock)
    if (const auto err = undo.lock->write(kLockMark))
      return undo.fail("write " + std::string(kUpdaterLock) + " failed: " + platform::error_text(err));

  const InstallManifest m{app_id, version, std::string(kCopyPrefix) + version, name, std::nullopt, std::nullopt};
  const auto copy = ctx.installation / u8(m.current);
  if (installed) {
    // A run stopped after the manifest was written may have missed the hook
    // and the start: the same install again finishes it; anything else is
    // another installation.
    const auto existing = read_manifest(ctx.installation);
    const bool same = existing && existing->app_id == m.app_id && existing->version == m.version &&
                      existing->current == m.current && existing->program == m.program && !existing->previous &&
                      copy_matches_source(source, copy);
    if (!same) {
      undo.own_log = own_lock && is_there(ctx.installation / u8(kUpdaterLog));
      return undo.fail("already installed in " + platform::path_to_utf8(ctx.installation));
    }
    undo.made.clear();  // the installation is whole: a failure from here leaves it
    undo.own_log = true;
  } else if (const auto taken = in_the_way(ctx, copy, updater, own_lock)) {
    // Beside the folder's other files, which stay as they are; a name it needs
    // that holds something else stops it before it changes anything.
    return undo.fail(in_the_way_text(*taken));
  }

  if (!installed) {
    undo.made.push_back(copy);
    if (auto made = make_copy_folder(ctx, copy); !made) return undo.fail(made.error());
    if (auto copied = copy_program_folder(ctx, source, copy); !copied) return undo.fail(copied.error());
  }
  ctx.step("copied");
  const auto placed = updater_path(ctx.installation, ctx.extension);
  if (!fs::equivalent(updater, placed, ec) && !(installed && check_copy(updater, placed, "").has_value())) {
    // Checked whole under its ".new" name before it replaces an updater.
    auto tmp = placed;
    tmp += ".new";
    if (!is_there(placed)) undo.made.push_back(placed);
    bool checked = false;
    const auto copy_and_check = [&] {
      auto copied = place_file(ctx, updater, tmp, platform::path_to_utf8(placed.filename()));
      checked = copied.has_value();
      return copied;
    };
    if (auto r = platform::replace_through(tmp, placed, copy_and_check); !r)
      return undo.fail(checked ? "place updater failed: " + r.error() : r.error());
  }
  ctx.step("updater-placed");
  if (installed) {
    log(ctx, "installed " + version + ": finishing a stopped install");
  } else {
    if (auto r = platform::write_file_atomically(manifest_path, format_manifest(m)); !r) return undo.fail(r.error());
    ctx.step("installed");
    log(ctx, "installed " + version);
  }
  const auto hook_log = hook_log_path();
  const auto hook_log_size = size_or_zero(hook_log);
  run_hook(ctx, program_of(ctx, m), kHookAfterInstall, version);
  report_install_hook(ctx, hook_log, hook_log_size);
  start_program(ctx, program_of(ctx, m));
  return 0;
}

namespace {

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
// installation's folder. The next run of an updater removes it; what stays
// is said.
std::optional<std::string> remove_own_file(const UpdaterContext& ctx, const fs::path& self) {
  if (!is_there(self)) return std::nullopt;
  const auto err = remove_all_retrying(ctx, self, ctx.remove_tree);
  if (!err) return std::nullopt;
  const std::string why = ": the running updater cannot remove its own file (" + platform::error_text(err) +
                          "); delete it once the uninstall has ended";
  for (const auto& folder : {platform::temp_dir(), ctx.installation.parent_path()}) {
    const auto aside = folder / u8(aside_name());
    if (!ctx.move_file(self, aside)) return "left " + platform::path_to_utf8(aside) + why;
  }
  return "left " + platform::path_to_utf8(self) + why;
}

}  // namespace

int updater_uninstall(const UpdaterContext& ctx) {
  // A folder with no installation in it is left as it is: no lock, no log.
  if (!is_there(ctx.installation / u8(kManifestName))) {
    platform::write_stderr("varnimoth-updater: no installation in " + platform::path_to_utf8(ctx.installation) + "\n");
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
      complain("could not remove " + platform::path_to_utf8(held->first) + ": " + platform::error_text(held->second));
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
    run_hook(ctx, program, kHookBeforeUninstall, m->version);
    hook_ran = true;
  } else
    log(ctx, "hook " + std::string(kHookBeforeUninstall) + " not run: " + platform::path_to_utf8(program) +
                 " is gone (a run before this one ran it)");
  ctx.step("hook-ran");
  // The current copy last of the copies: its program is the hook of a run to repeat.
  std::stable_partition(own.begin(), own.end(),
                        [&](const fs::path& e) { return platform::path_to_utf8(e.filename()) != m->current; });
  const auto report_kept = [&] {
    for (const auto& entry : kept) say("kept " + platform::path_to_utf8(entry) + ": not made by this installation");
  };
  bool failed = false;
  for (const auto& entry : own) {
    if (const auto err = remove_all_retrying(ctx, entry, ctx.remove_tree)) {
      complain("could not remove " + platform::path_to_utf8(entry) + ": " + platform::error_text(err));
      failed = true;
    }
  }
  const auto manifest = ctx.installation / u8(kManifestName);
  if (!failed) {
    if (const auto err = remove_all_retrying(ctx, manifest, ctx.remove_tree)) {
      complain("could not remove " + platform::path_to_utf8(manifest) + ": " + platform::error_text(err));
      failed = true;
    }
  }
  if (failed) {
    // The installation stays, so its program starts at log-on as before: the
    // hook took the autostart value away, and it comes back.
    if (std::error_code ec; hook_ran && fs::is_regular_file(program, ec)) {
      connector::register_autostart_for(program);
      complain("the autostart value names " + platform::path_to_utf8(program) + " again");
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

  say("uninstalled " + m->version + " from " + platform::path_to_utf8(ctx.installation));
  report_kept();
  for (const auto name : {kUpdaterLog, kUpdaterLock})
    if (own_records && is_there(ctx.installation / u8(name)))
      say("left " + platform::path_to_utf8(ctx.installation / u8(name)) + ": it could not be removed");
  if (self_left) say(*self_left);
  if (is_there(ctx.installation) && kept.empty() && folder_left)
    say("left " + platform::path_to_utf8(ctx.installation) + ", emptied: " + platform::error_text(folder_left) +
        " (a program may have it as its current folder)");
  return 0;
}

}  // namespace vdesk::update
