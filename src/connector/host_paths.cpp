/*
 * Derives the host's file locations from USERPROFILE and the deployment code, names temporary
 * files by process id and time, and copies files through a temporary placed beside the target.
 * host_paths reads the environment and resolves the deployment, then passes both to
 * host_paths_from, which can also be called with explicit inputs. copy_temp_name builds a
 * temporary name and copy_temp_owner reads the process id back out of one. Error messages name
 * paths through path_text, which turns parts that are not valid Unicode into U+FFFD instead of
 * failing.
 */
#include "connector/host_paths.h"

#include "common/text.h"
#include "desktop/paths.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace vdesk::connector {

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(platform::path_to_utf8(path));
}

// missing is true only when the read itself reports not-found. A file that exists but is not valid
// UTF-8 is never reported as missing.
std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path) {
  const auto failed = [&](bool missing, std::string_view why) {
    return std::unexpected(TextReadError{missing, "read " + path_text(path) + " failed: " + std::string(why)});
  };
  auto text = platform::read_file(path);
  if (!text) return failed(platform::is_not_found(text.error()), platform::error_text(text.error()));
  if (!is_valid_utf8(*text)) return failed(false, "stream did not contain valid UTF-8");
  return std::move(*text);
}

std::expected<HostPaths, std::string> host_paths_from(const std::optional<std::string>& userprofile,
                                                      const std::expected<std::string, std::string>& deployment) {
  if (!userprofile) return std::unexpected(std::string("USERPROFILE is required for the Windows host"));
  if (!deployment) return std::unexpected(deployment.error());
  HostPaths paths;
  // An empty USERPROFILE leaves a relative data root, as joining onto "" does.
  paths.data_root = platform::path_from_utf8(*userprofile) / platform::path_from_utf8(".varnimoth-" + *deployment);
  paths.install_root = desktop::install_root(*deployment);
  paths.daemon_exe = paths.install_root / "varnimoth.exe";
  // The suffix is added to the whole name, giving varnimoth.exe.bak, rather than replacing ".exe".
  paths.daemon_exe_backup = platform::path_from_utf8(path_text(paths.daemon_exe) + ".bak");
  paths.task_xml_backup = paths.install_root / "varnimoth-task.xml.bak";
  paths.config_path = paths.data_root / "daemon-config.json";
  return paths;
}

std::expected<HostPaths, std::string> host_paths() {
  // The variable is read first: its error wins over a deployment error.
  const auto userprofile = platform::get_env("USERPROFILE");
  if (!userprofile) return host_paths_from(std::nullopt, std::string());
  return host_paths_from(userprofile, desktop::resolve_deployment());
}

// Example: pid 1234 at 5 ns gives "1234-5", so the temporary name is ".1234-5.tmp".
std::string unique_suffix_from(std::uint32_t pid, std::uint64_t unix_nanos) {
  return std::to_string(pid) + "-" + std::to_string(unix_nanos);
}

std::string unique_suffix() { return unique_suffix_from(platform::current_pid(), platform::unix_time_nanos()); }

namespace {
constexpr std::string_view kTempStart = ".";
constexpr std::string_view kTempEnd = ".tmp";
}  // namespace

std::string copy_temp_name(std::string_view unique) {
  return std::string(kTempStart) + std::string(unique) + std::string(kTempEnd);
}

// Example: ".1234-99.tmp" gives 1234. The pid must be plain digits, since parse_decimal rejects an
// empty part and a "+". Its limit of 0xFFFFFFFF lets the cast keep every value.
std::optional<std::uint32_t> copy_temp_owner(std::string_view name) {
  if (!name.starts_with(kTempStart) || !name.ends_with(kTempEnd)) return std::nullopt;
  name.remove_prefix(kTempStart.size());
  name.remove_suffix(kTempEnd.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The nanoseconds may pass 64 bits: only their digits are checked.
  const std::string_view nanos = name.substr(dash + 1);
  if (nanos.empty() || nanos.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto owner = parse_decimal(name.substr(0, dash), 0xFFFFFFFFu);
  if (!owner) return std::nullopt;
  return static_cast<std::uint32_t>(*owner);
}

std::expected<void, std::string> atomic_copy(const std::filesystem::path& src, const std::filesystem::path& dest) {
  const auto folder = dest.parent_path();
  // A bare file name has the empty folder (the current one); only an empty
  // path or a root has none.
  if (dest.empty() || !dest.has_relative_path())
    return std::unexpected("no parent for " + path_text(dest));
  // The temporary sits in the destination's own folder, so the final step replaces within that
  // folder. Process id and time keep concurrent copies apart.
  const auto temp = folder / platform::path_from_utf8(copy_temp_name(unique_suffix()));
  std::error_code ec = platform::copy_file(src, temp);
  if (!ec) ec = platform::replace_file(temp, dest);
  // Covers a failure of either the copy or the replace. Removing the temporary ignores its own
  // error, so only the first failure is reported.
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected("copy " + path_text(src) + " -> " + path_text(dest) + " failed: " + platform::error_text(ec));
  }
  return {};
}

// The error_code overload reports a failure as false rather than throwing.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace vdesk::connector
