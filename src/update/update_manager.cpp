/*
 * Serves the running program's side of updating: it finds the installation from the program's path
 * (a copy folder whose parent holds install.json) and, through InstalledManager, checks the feed,
 * downloads a release into packages/, records it in pending.json and starts the updater to apply
 * it once the program has ended. hand_stopped_update_to_updater and confirm_running_copy work with
 * the updater at start-up: the first passes an unfinished swap to it when no updater holds
 * updater.lock, the second clears the manifest's fallback fields, which the updater polls for. The
 * state shared with the updater lives on disk; within the process, one mutex keeps downloads
 * apart.
 */
#include "update/update_manager.h"

#include <mutex>

#include "common/log_text.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/system.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;

// Downloads in this process share the one staging area.
std::mutex& staging_mutex() {
  // A function-local static, so every caller in the process gets the same mutex, made on first
  // use.
  static std::mutex m;
  return m;
}

// A whole URL, or a path below the feed URL (without dot segments, which
// the two HTTP clients would treat differently).
std::optional<std::string> resolve_file_url(const std::string& feed, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  if (!is_contained_relative_path(url)) return std::nullopt;
  return feed + "/" + url;
}

class InstalledManager final : public UpdateManager {
 public:
  // The manifest is read once when the manager is opened, so current_version reports the version
  // of that moment.
  InstalledManager(fs::path root, fs::path program, InstallManifest manifest, std::optional<FeedSource> feed)
      : root_(std::move(root)), program_(std::move(program)), manifest_(std::move(manifest)), feed_(std::move(feed)) {}

  std::string current_version() const override { return manifest_.version; }

  std::optional<std::string> pending_version() const override {
    // Re-read on every call; a missing or unparsable record reads as no pending update, never as
    // an error.
    auto bytes = platform::read_file(packages() / platform::path_from_utf8(kPendingName));
    if (!bytes) return std::nullopt;
    auto pending = parse_pending(*bytes);
    if (!pending) return std::nullopt;
    return pending->version;
  }

  std::expected<std::optional<Release>, std::string> check() const override {
    if (!feed_) return std::unexpected(std::string("no update feed"));
    auto response = feed_->http->http_get(feed_->url + "/releases.json", feed_->timeout);
    if (!response) return std::unexpected("update feed unreachable: " + response.error().message);
    if (response->status != 200)
      return std::unexpected("update feed unreachable: HTTP " + std::to_string(response->status));
    auto feed = parse_feed(response->body);
    if (!feed) return std::unexpected(feed.error());
    for (const auto& why : feed->skipped) append_log(root_, "update feed: skipped " + escape_log_text(why));
    // Only releases strictly above the current version count, and the greatest of them wins; e.g.
    // current 1.0.0 with feed 0.9.0, 1.2.0, 1.1.0 gives 1.2.0. On equal versions the first one
    // seen stays.
    std::optional<Release> best;
    for (auto& r : feed->releases) {
      if (*compare_versions(r.version, manifest_.version) != std::strong_ordering::greater) continue;
      if (!best || *compare_versions(r.version, best->version) == std::strong_ordering::greater) best = std::move(r);
    }
    return best;
  }

  std::expected<void, std::string> download(const Release& release) const override {
    if (!feed_) return std::unexpected(std::string("no update feed"));
    // A copy without the program could never be started.
    bool has_program = false;
    // The program's file name must match a release path exactly, as the manifest spells it.
    for (const auto& f : release.files) has_program = has_program || f.path == manifest_.program;
    if (!has_program) return std::unexpected("release " + release.version + " has no " + manifest_.program);

    std::lock_guard lock(staging_mutex());
    // Fetched into a folder of its own: until the new download is whole and
    // checked, the earlier pending one stays as it was, recorded.
    const auto staging = packages() / platform::path_from_utf8(platform::copy_temp_name(platform::unique_suffix()));
    const auto target = packages() / platform::path_from_utf8(release.version);
    const auto pending_path = packages() / platform::path_from_utf8(kPendingName);
    if (auto err = platform::make_directories(staging)) {
      drop_staging(staging);
      return std::unexpected("create " + platform::path_to_utf8(staging) + " failed: " + platform::error_text(err));
    }
    for (const auto& f : release.files) {
      if (auto r = fetch(f, staging); !r) {
        drop_staging(staging);
        return std::unexpected("download of update " + release.version + " failed: " + r.error());
      }
    }
    // The record must never name a folder being rewritten: one of the same
    // version goes first.
    if (pending_version() == release.version) {
      std::error_code ec;
      fs::remove(pending_path, ec);
    }
    // The old folder of this version has to go first, because the move below does not replace an
    // existing target.
    if (auto err = platform::remove_tree(target); err) {
      drop_staging(staging);
      return std::unexpected("remove " + platform::path_to_utf8(target) + " failed: " + platform::error_text(err));
    }
    if (auto err = platform::move_file_no_replace(staging, target)) {
      drop_staging(staging);
      return std::unexpected("move " + platform::path_to_utf8(staging) + " to " + platform::path_to_utf8(target) +
                             " failed: " + platform::error_text(err));
    }
    // When the record cannot be written, the freshly moved folder is removed, so no unrecorded
    // download stays; an earlier record of another version is untouched.
    if (auto r = platform::write_file_atomically(pending_path, format_pending(release)); !r) {
      drop_staging(target);
      return std::unexpected(r.error());
    }
    // Runs only after the record is written, so a failure above never costs the earlier download;
    // stray staging folders go here too.
    remove_other_packages(release.version);
    return {};
  }

  std::expected<void, std::string> apply_after_exit(std::uint32_t pid) const override {
    if (!pending_version()) return std::unexpected(std::string("no downloaded update"));
    // The updater's file name is the fixed stem plus the program's own extension, e.g. ".exe" on
    // Windows and none elsewhere.
    const auto updater = updater_path(root_, program_.extension());
    std::error_code ec;
    if (!fs::is_regular_file(updater, ec))
      return std::unexpected("updater is missing: " + platform::path_to_utf8(updater));
    // The updater runs from the installation folder and is given this pid to wait for; success
    // only means it started.
    auto started = platform::start_process(updater, {"apply", "--wait", std::to_string(pid)}, root_);
    if (!started) return std::unexpected("start updater failed: " + started.error());
    return {};
  }

 private:
  fs::path packages() const { return root_ / platform::path_from_utf8(kPackagesFolder); }

  // A failed download leaves nothing of its own behind: its files, and the
  // downloads folder once nothing else is in it.
  void drop_staging(const fs::path& staging) const {
    (void)platform::remove_tree(staging);
    (void)platform::remove_empty_folder(packages());
  }

  // Downloads one file into the staging folder under its relative path, creating the subfolders it
  // needs.
  std::expected<void, std::string> fetch(const ReleaseFile& f, const fs::path& staging) const {
    const auto target = staging / platform::path_from_utf8(f.path);
    if (auto err = platform::make_directories(target.parent_path()))
      return std::unexpected(f.path + ": " + platform::error_text(err));
    const auto resolved = resolve_file_url(feed_->url, f.url);
    if (!resolved) return std::unexpected(f.path + ": relative URL leaves the feed");
    const std::string& url = *resolved;
    const auto lower = ascii_lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
      return std::unexpected(f.path + ": only http and https URLs are fetched");
    // The recorded size is passed as the download's limit; the hash the download returns is not
    // used, verify_file below settles the result.
    auto sha = feed_->http->download_to_file_at_most(url, target, feed_->timeout, f.size);
    if (!sha) return std::unexpected(f.path + ": " + sha.error().message);
    // The size and the whole hash again from the disk: what gets run is what was checked.
    return verify_file(target, f);
  }

  void remove_other_packages(const std::string& keep) const {
    std::error_code ec;
    // The listing is taken whole first, so removing entries does not disturb the loop; removal
    // errors are ignored.
    for (const auto& entry : folder_entries(packages())) {
      const auto name = platform::path_to_utf8(entry.filename());
      if (name != keep && name != kPendingName) ec = platform::remove_tree(entry);
    }
  }

  fs::path root_;
  fs::path program_;
  InstallManifest manifest_;
  std::optional<FeedSource> feed_;
};

}  // namespace

fs::path updater_path(const fs::path& installation, const fs::path& extension) {
  auto name = platform::path_from_utf8(kUpdaterStem);
  name += extension;
  return installation / name;
}

// Expects program at <root>/<copy>/<program>; e.g. /opt/v/app-1.2.0/varnimoth-desktop gives root
// /opt/v, accepted only when the manifest's current is "app-1.2.0" and its program is
// "varnimoth-desktop".
std::expected<fs::path, std::string> installation_of(const fs::path& program) {
  const auto copy = program.parent_path();
  const auto root = copy.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(root / platform::path_from_utf8(kManifestName), ec))
    return std::unexpected(std::string("not an installed copy: no install manifest beside it"));
  auto manifest = read_manifest(root);
  if (!manifest) return std::unexpected(manifest.error());
  if (platform::path_to_utf8(copy.filename()) != manifest->current ||
      platform::path_to_utf8(program.filename()) != manifest->program)
    return std::unexpected(std::string("not an installed copy: the installation's current copy is another one"));
  return root;
}

bool hand_stopped_update_to_updater(const fs::path& program) {
  const auto copy = program.parent_path();
  const auto root = copy.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(root / platform::path_from_utf8(kManifestName), ec)) return false;
  const auto m = read_manifest(root);
  // A program file under another name is never handed over, whichever folder it runs from.
  if (!m || platform::path_to_utf8(program.filename()) != m->program) return false;
  const auto name = platform::path_to_utf8(copy.filename());
  const bool current = name == m->current;
  const bool previous = m->previous && name == *m->previous;
  // A copy the manifest no longer names is one an update left behind only
  // when this layer made it.
  const bool left_behind = !current && !previous && name.starts_with(kCopyPrefix) &&
                           fs::is_regular_file(copy / platform::path_from_utf8(kCopyMarker), ec);
  // Hands over only while a swap is unfinished (previous set) and this is one of its two copies,
  // or when this is a marked copy the manifest no longer names.
  if (!(m->previous && (current || previous)) && !left_behind) return false;
  const auto updater = updater_path(root, program.extension());
  const auto lock_path = root / platform::path_from_utf8(kUpdaterLock);
  // Both the updater and its lock file must exist; without either there is nothing to hand to.
  if (!fs::is_regular_file(updater, ec) || !fs::is_regular_file(lock_path, ec)) return false;
  {
    // Held: the updater is at work (it starts the new copy itself and waits for it).
    auto lock = platform::try_lock_file(lock_path);
    // An error or a lock held elsewhere both mean no handover; a lock taken here is released at
    // the end of this block, before the updater starts and needs it.
    if (!lock || !*lock) return false;
  }
  auto started = platform::start_process(updater, {"apply", "--wait", std::to_string(platform::current_pid())}, root);
  if (!started) return false;
  // Logged only after the start succeeded, so the log never claims a handover that did not happen.
  append_log(root, "a start of " + escape_log_text(name) + " found the update to " + m->version +
                       " unfinished; the updater finishes it");
  return true;
}

std::expected<bool, std::string> confirm_running_copy(const fs::path& program) {
  auto root = installation_of(program);
  // No installation is no error: a development build has nothing to confirm.
  if (!root) return false;
  // The updater rolls back a copy that does not confirm: its log says why.
  const auto failed = [&](const std::string& why) {
    append_log(*root, std::string(kConfirmFailed) + escape_log_text(why));
    return std::unexpected(why);
  };
  auto manifest = read_manifest(*root);
  if (!manifest) return failed(manifest.error());
  // Either fallback field still set means a swap waits for confirmation; both absent means nothing
  // is done and nothing is logged.
  if (!manifest->previous && !manifest->previous_version) return false;
  // The updater writes the manifest only once this process has ended, but it
  // reads it while it waits: the rename over it waits out such a read.
  manifest->previous.reset();
  manifest->previous_version.reset();
  if (auto r =
          platform::write_file_atomically(*root / platform::path_from_utf8(kManifestName), format_manifest(*manifest));
      !r)
    return failed(r.error());
  append_log(*root, "copy " + escape_log_text(manifest->current) + " runs");
  return true;
}

std::expected<std::unique_ptr<UpdateManager>, std::string> open_update_manager(const fs::path& program,
                                                                               std::optional<FeedSource> feed) {
  auto root = installation_of(program);
  if (!root) return std::unexpected(root.error());
  auto manifest = read_manifest(*root);
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest is read again after installation_of's own read, and the manager keeps this second
  // copy.
  return std::make_unique<InstalledManager>(*root, program, std::move(*manifest), std::move(feed));
}

}  // namespace vdesk::update
