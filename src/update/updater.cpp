#include "update/updater.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <thread>

#include "connector/install_steps.h"
#include "desktop/installer.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/process_start.h"
#include "platform/files.h"
#include "platform/system.h"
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

std::unique_ptr<platform::StartedProcess> start_program(const UpdaterContext& ctx, const fs::path& program) {
  auto started = platform::start_process(program, {}, program.parent_path());
  if (!started) {
    log(ctx, started.error());
    return nullptr;
  }
  log(ctx, "started " + platform::path_to_utf8(program) + " pid " + std::to_string((*started)->pid()));
  return std::move(*started);
}

void drop_pending(const UpdaterContext& ctx) {
  std::error_code ec;
  fs::remove(packages(ctx) / u8(kPendingName), ec);
  ec = platform::remove_tree(packages(ctx));
}

// A program that has just ended can keep its files locked a moment longer on
// Windows (its image still mapped, a scanner looking at it): a few tries.
std::error_code remove_all_retrying(const fs::path& path) {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ec.clear();
    ec = platform::remove_tree(path);
    if (!ec) break;
    std::this_thread::sleep_for(200ms);
  }
  return ec;
}

// Two updaters (an update applied twice, or applied again while the last
// one still finishes) would build and remove the same copies: the second
// waits until the first is done.
std::expected<std::unique_ptr<platform::FileLock>, std::string> lock_installation(const UpdaterContext& ctx,
                                                                                 std::chrono::milliseconds limit) {
  const auto path = ctx.installation / u8(kUpdaterLock);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (bool first = true;; first = false) {
    auto lock = platform::try_lock_file(path);
    if (!lock) return std::unexpected("lock " + platform::path_to_utf8(path) + " failed: " + lock.error());
    if (*lock) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= end) return std::unexpected(std::string("another updater is at work"));
    // Said once, so a slow update shows in the log why it has not begun.
    if (first) log(ctx, "another updater is at work; waiting for it to finish");
    std::this_thread::sleep_for(200ms);
  }
}

// Copies that the manifest does not name are left-overs of a stopped run
// (or of a copy still in use when its successor was started).
void remove_stray_copies(const UpdaterContext& ctx, const InstallManifest& m) {
  for (const auto& entry : folder_entries(ctx.installation)) {
    const auto name = platform::path_to_utf8(entry.filename());
    if (!name.starts_with(kCopyPrefix) || name == m.current || (m.previous && name == *m.previous)) continue;
    if (const auto rec = remove_all_retrying(entry)) log(ctx, "remove " + name + " failed: " + platform::error_text(rec));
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
  std::error_code ec;
  ec = platform::remove_tree(copy);
  bool first = true;
  for (const auto& f : pending.files) {
    const auto target = copy / u8(f.path);
    if (auto err = platform::make_directories(target.parent_path()))
      return std::unexpected("create folder for " + f.path + " failed: " + platform::error_text(err));
    fs::copy_file(staging / u8(f.path), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("copy " + f.path + " failed: " + platform::error_text(ec));
    fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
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
  run_hook(ctx, program_of(ctx, back), desktop::kHookAfterUpdate, back.version);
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
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.confirm_limit).count();
  return "it did not come up within " + std::to_string(secs) + " s and was ended";
}

// From the moment the manifest names the new copy: hook, start, then wait
// until the new copy shows that it runs; a copy that does not is rolled back.
int finish_update(const UpdaterContext& ctx, InstallManifest m) {
  if (auto pending = read_pending(ctx); pending && pending->version == m.version) drop_pending(ctx);
  run_hook(ctx, program_of(ctx, m), desktop::kHookAfterUpdate, m.version);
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
  while (!platform::wait_for_pid_exit(wait_pid, 1h)) {
  }
  ctx.step("waited");
  const auto lock = lock_installation(ctx, 10min);
  if (!lock) {
    log(ctx, lock.error());
    return 1;
  }
  auto m = read_manifest(ctx.installation);
  if (!m) {
    log(ctx, m.error());
    return 1;
  }
  if (m->previous) {
    log(ctx, "finishing the switch to " + m->current);
    return finish_update(ctx, *m);
  }
  remove_stray_copies(ctx, *m);
  auto pending = read_pending(ctx);
  if (!pending) {
    // Nothing to apply (an earlier run did it): the program is started again all the same.
    log(ctx, pending.error());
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
    std::error_code ec;
    ec = platform::remove_tree(copy);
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

int updater_install(const UpdaterContext& ctx, const fs::path& source, const std::string& version,
                    const std::string& app_id, const fs::path& updater) {
  std::error_code ec;
  if (!desktop::is_semantic_version(version)) {
    platform::write_stderr("varnimoth-updater: version is not a semantic version\n");
    return 2;
  }
  const auto name = program_name(ctx);
  if (!fs::is_regular_file(source / u8(name), ec)) {
    platform::write_stderr("varnimoth-updater: " + name + " is missing from the source folder\n");
    return 1;
  }
  if (auto err = platform::make_directories(ctx.installation)) {
    platform::write_stderr("varnimoth-updater: create " + platform::path_to_utf8(ctx.installation) +
                           " failed: " + platform::error_text(err) + "\n");
    return 1;
  }
  const auto lock = lock_installation(ctx, 0ms);
  if (!lock) {
    platform::write_stderr("varnimoth-updater: " + lock.error() + "\n");
    return 1;
  }
  if (fs::exists(ctx.installation / u8(kManifestName), ec)) {
    platform::write_stderr("varnimoth-updater: already installed in " + platform::path_to_utf8(ctx.installation) + "\n");
    return 1;
  }
  const InstallManifest m{app_id, version, std::string(kCopyPrefix) + version, name, std::nullopt, std::nullopt};
  remove_stray_copies(ctx, m);
  const auto copy = ctx.installation / u8(m.current);
  ec = platform::remove_tree(copy);
  fs::copy(source, copy, fs::copy_options::recursive, ec);
  if (ec) {
    log(ctx, "copy " + platform::path_to_utf8(source) + " failed: " + platform::error_text(ec));
    return 1;
  }
  ctx.step("copied");
  const auto placed = updater_path(ctx.installation, ctx.extension);
  if (!fs::equivalent(updater, placed, ec)) {
    auto tmp = placed;
    tmp += ".new";
    fs::copy_file(updater, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) ec = platform::replace_file(tmp, placed);
    if (ec) {
      log(ctx, "place updater failed: " + platform::error_text(ec));
      return 1;
    }
  }
  ctx.step("updater-placed");
  if (auto r = platform::write_file_atomically(ctx.installation / u8(kManifestName), format_manifest(m)); !r) {
    log(ctx, r.error());
    return 1;
  }
  ctx.step("installed");
  log(ctx, "installed " + version);
  run_hook(ctx, program_of(ctx, m), desktop::kHookAfterInstall, version);
  start_program(ctx, program_of(ctx, m));
  return 0;
}

int updater_uninstall(const UpdaterContext& ctx) {
  auto lock = lock_installation(ctx, 0ms);
  if (!lock) {
    platform::write_stderr("varnimoth-updater: " + lock.error() + "\n");
    return 1;
  }
  auto m = read_manifest(ctx.installation);
  if (!m) {
    platform::write_stderr("varnimoth-updater: " + m.error() + "\n");
    return 1;
  }
  run_hook(ctx, program_of(ctx, *m), desktop::kHookBeforeUninstall, m->version);
  std::error_code ec;
  // Without its manifest the folder is no installation any more, whatever is left.
  fs::remove(ctx.installation / u8(kManifestName), ec);
  if (ec) {
    log(ctx, "remove manifest failed: " + platform::error_text(ec));
    return 1;
  }
  int code = 0;
  const auto self = updater_path(ctx.installation, ctx.extension);
  const auto lock_path = ctx.installation / u8(kUpdaterLock);
  for (const auto& entry : folder_entries(ctx.installation)) {
    if (fs::equivalent(entry, self, ec) || entry == lock_path) continue;
    if (const auto rec = remove_all_retrying(entry)) {
      platform::write_stderr("varnimoth-updater: remove " + platform::path_to_utf8(entry) +
                             " failed: " + platform::error_text(rec) + "\n");
      code = 1;
    }
  }
  // A running executable cannot be deleted on Windows: the updater and the
  // folder then stay behind, empty of everything else.
  lock->reset();
  fs::remove(lock_path, ec);
  fs::remove(self, ec);
  fs::remove(ctx.installation, ec);
  return code;
}

int updater_main(const std::vector<std::string>& args, std::function<void(std::string_view)> step) {
  CLI::App app("Applies, installs and removes Varnimoth desktop copies", "varnimoth-updater");
  app.require_subcommand(1, 1);
  std::uint32_t wait_pid = 0;
  std::string source, version, target, app_id = "com.varnimoth.desktop.prod";
  auto* apply = app.add_subcommand("apply", "Apply the pending update once the given process has ended");
  apply->add_option("--wait", wait_pid, "Process id to wait for")->required();
  auto* install = app.add_subcommand("install", "Install a first copy");
  install->add_option("--source", source, "Folder holding the program and its daemon/")->required();
  install->add_option("--version", version, "Version of that copy")->required();
  install->add_option("--target", target, "Installation folder")->required();
  install->add_option("--app-id", app_id, "Application id");
  auto* uninstall = app.add_subcommand("uninstall", "Remove the installation");
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      platform::write_stdout(app.help());
      return 0;
    }
    platform::write_stderr("varnimoth-updater: " + std::string(e.what()) + "\n");
    return 2;
  }
  const auto self = platform::current_exe_path();
  if (!self) {
    platform::write_stderr("varnimoth-updater: own path unknown\n");
    return 1;
  }
  UpdaterContext ctx{self->parent_path(), self->extension(), std::move(step)};
  if (*apply) return updater_apply(ctx, wait_pid);
  if (*uninstall) return updater_uninstall(ctx);
  ctx.installation = platform::path_from_utf8(target);
  return updater_install(ctx, platform::path_from_utf8(source), version, app_id, *self);
}

}  // namespace vdesk::update
