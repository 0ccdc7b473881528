// The install/update layer's files.
//
// An installation is a folder holding:
//   install.json             the manifest: {"appId","version","current","program"} and,
//                            from a swap until the new copy has shown that it runs (it
//                            drops them itself), "previous" and "previousVersion";
//                            without it there is no installation (a development build)
//   varnimoth-updater[.exe]  the updater, outside every copy
//   app-<version>/           copies of the program (with its connector in daemon/); the
//                            manifest names the current one, the program runs from there;
//                            each holds the marker .varnimoth-copy, so that a folder of the
//                            same form that the user keeps there is never taken for one
//   packages/<version>/      a downloaded release, staged; packages/pending.json
//                            ({"version","files":[{"path","size","sha256"}]}) records it
//                            once every file was checked
//   updater.log              what the updater did
//   updater.lock             locked by the updater at work, so that two never change the
//                            installation at once
// The feed is a JSON document at <feed URL>/releases.json:
//   {"releases":[{"version":"1.2.0","files":[{"path":"varnimoth-desktop.exe",
//     "url":"...","size":123,"sha256":"<64 hex>"}]}]}
// Versions are semantic versions. A relative file URL (no dot segments) is
// taken below the feed URL; only http and https are fetched.
// The updater's commands: `apply --wait PID` (started by the program),
// `install --source DIR --version V --target DIR [--app-id ID]` (first
// install), `uninstall`. It runs the program with the hook arguments of
// update/installer.h: after install, after update (new copy), before uninstall.
#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::update {

inline constexpr std::string_view kManifestName = "install.json";
inline constexpr std::string_view kPackagesFolder = "packages";
inline constexpr std::string_view kPendingName = "pending.json";
inline constexpr std::string_view kUpdaterStem = "varnimoth-updater";
inline constexpr std::string_view kUpdaterLog = "updater.log";
inline constexpr std::string_view kUpdaterLock = "updater.lock";
inline constexpr std::string_view kCopyPrefix = "app-";
inline constexpr std::string_view kCopyMarker = ".varnimoth-copy";

// Semantic-version precedence (build metadata ignored); nullopt when either
// text is no semantic version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

struct InstallManifest {
  std::string app_id;
  std::string version;  // of the current copy
  std::string current;  // folder name of the current copy
  std::string program;  // file name of the program inside a copy
  // Set from the moment a new copy became current until that copy has shown
  // that it runs: the copy to fall back to and its version.
  std::optional<std::string> previous;
  std::optional<std::string> previous_version;  // a semantic version, or none
  // A previousVersion that is no semantic version, as the file holds it (for
  // the log only): the manifest reads without one. Never written back.
  std::optional<std::string> unreadable_previous_version;
};

struct ReleaseFile {
  std::string path;  // relative, "/"-separated
  std::string url;   // empty in a pending record
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Release {
  std::string version;
  std::vector<ReleaseFile> files;
};

// A relative path that stays inside the folder it is joined to: "/"-separated
// parts, none empty, ".", "..", a Windows device name or holding "\", ":" or
// a character that a Windows file name cannot hold.
bool is_contained_relative_path(std::string_view path);

std::expected<InstallManifest, std::string> parse_manifest(std::string_view bytes);
std::string format_manifest(const InstallManifest& manifest);

// The releases of a feed that pass their checks (version, file paths, sizes,
// hashes), and why each other one was left out. A feed whose releases all
// fail is refused, and so is one that is no feed at all.
struct Feed {
  std::vector<Release> releases;
  std::vector<std::string> skipped;  // "release 0.0.1: file path leaves the release folder"
};
std::expected<Feed, std::string> parse_feed(std::string_view bytes);

// The pending record: one release without URLs.
std::expected<Release, std::string> parse_pending(std::string_view bytes);
std::string format_pending(const Release& release);

std::expected<InstallManifest, std::string> read_manifest(const std::filesystem::path& installation);

// The entries of a folder, listed whole before the caller changes any.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);

// Appends a line to the installation's updater.log.
void append_log(const std::filesystem::path& installation, std::string_view line);

// Checks a file against its recorded size and SHA-256.
std::expected<void, std::string> verify_file(const std::filesystem::path& file, const ReleaseFile& expected);

}  // namespace vdesk::update
