#include "update/updater.h"

#include <chrono>

#include "common/log_text.h"
#include "desktop/paths.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "update/installer.h"
#include "update/records.h"
#include "update/update_manager.h"
#include "update/updater_steps.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater_steps;

std::string program_name(const UpdaterContext& ctx) {
  auto name = u8("varnimoth-desktop");
  name += ctx.extension;
  return platform::path_to_utf8(name);
}

// The system's text, said plainly first when the disk is full.
std::string failure_text(const std::error_code& ec) {
  const auto text = platform::error_text(ec);
  return platform::is_disk_full(ec) ? "disk full (" + text + ")" : text;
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
  // The log grows with every run of the hook.
  const auto text = platform::read_file(*hook_log, platform::kAnyFileSize);
  if (!text) return;
  const std::string_view lines = text->size() >= from ? std::string_view(*text).substr(from) : std::string_view(*text);
  if (lines.find(kInstallHookFailed) == std::string_view::npos) return;
  log(ctx, "the after-install hook reported errors (" + shown(*hook_log) + ")");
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
    if (own_log) append_log(ctx.installation, "install failed: " + escape_log_text(text));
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
  // installation has it empty, beside a manifest that reads as one. Beside
  // anything else it is the user's, and nothing is written into it.
  const bool own_lock = had_lock && lock_is_marked(*undo.lock);
  if (had_lock && !own_lock && !(installed && read_manifest(ctx.installation))) {
    undo.lock.reset();
    return undo.fail(in_the_way_text(lock_path));
  }
  if (!had_lock) undo.made.push_back(lock_path);
  if (installed) mark_installation_lock(ctx, *undo.lock);
  if (!had_lock)
    if (const auto err = undo.lock->write(kLockMark))
      return undo.fail("write " + std::string(kUpdaterLock) + " failed: " + platform::error_text(err));

  const InstallManifest m{app_id,       version,     std::string(kCopyPrefix) + version, name, std::nullopt,
                          std::nullopt, std::nullopt};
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
  (void)run_hook(ctx, program_of(ctx, m), kHookAfterInstall, version, ctx.install_hook_limit);
  report_install_hook(ctx, hook_log, hook_log_size);
  start_program(ctx, program_of(ctx, m));
  return 0;
}

}  // namespace vdesk::update
