// The fixed set of files the host works on, derived once per run, the unique
// suffix of its temporary names, and the copy that never leaves a
// half-written destination.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::connector {

struct HostPaths {
  std::filesystem::path data_root;
  std::filesystem::path install_root;
  std::filesystem::path daemon_exe;
  std::filesystem::path daemon_exe_backup;
  std::filesystem::path task_xml_backup;
  std::filesystem::path config_path;
};

// From USERPROFILE (never HOME) and the resolved deployment code.
std::expected<HostPaths, std::string> host_paths();
// The same rules over explicit inputs; the install root comes from the code.
std::expected<HostPaths, std::string> host_paths_from(const std::optional<std::string>& userprofile,
                                                      const std::expected<std::string, std::string>& deployment);

// Process id, "-", nanoseconds since 1970 (0 before 1970).
std::string unique_suffix();
std::string unique_suffix_from(std::uint32_t pid, std::uint64_t unix_nanos);

// Copies `src` to a temporary file beside `dest`, then renames it over `dest`.
// On failure `dest` is unchanged and no temporary file is left, unless the
// process is killed in between: see copy_temp_owner.
std::expected<void, std::string> atomic_copy(const std::filesystem::path& src, const std::filesystem::path& dest);

// The temporary name of atomic_copy (and of the host's other write-then-rename
// files): "." + unique suffix + ".tmp".
std::string copy_temp_name(std::string_view unique);
// The process id in a name of exactly that form; nothing for any other name.
std::optional<std::uint32_t> copy_temp_owner(std::string_view name);

// A path's text for messages and child arguments: UTF-8, invalid parts as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A regular file (links followed); anything that cannot be examined is not.
bool is_existing_file(const std::filesystem::path& path);

// A file the connector wrote, read whole as UTF-8 text. The error is
// "read <path> failed: <why>"; `missing` tells an absent file apart.
struct TextReadError {
  bool missing = false;
  std::string text;
};
std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path);

}  // namespace vdesk::connector
