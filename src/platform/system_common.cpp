#include "platform/system.h"

#include <cstdlib>

#include "common/text.h"

namespace vdesk::platform {

// char8_t keeps the conversion in UTF-8 on every platform (no ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Windows names are UTF-16 and may hold unpaired surrogates, which the
// library's own conversion throws on; those become U+FFFD here.
std::string path_to_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (sizeof(std::filesystem::path::value_type) == sizeof(char16_t)) {
    return utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return std::string(native.begin(), native.end());
  }
}

void fatal_internal(std::string_view text) {
  write_stderr("fatal internal error: ");
  write_stderr(text);
  write_stderr("\n");
  std::abort();
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp += "." + std::to_string(current_pid()) + ".tmp";
  std::error_code ec = write_file(tmp, bytes);
  if (!ec) ec = replace_file(tmp, target);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected("write " + path_to_utf8(target) + " failed: " + error_text(ec));
  }
  return {};
}

std::error_code remove_empty_folder(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) return ec;
  // A link is left to the system's remove, which never follows it.
  if (type != std::filesystem::file_type::directory && type != std::filesystem::file_type::symlink)
    return std::make_error_code(std::errc::not_a_directory);
  std::filesystem::remove(path, ec);
  return ec;
}

std::error_code make_executable(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  ec);
  return ec;
}

}  // namespace vdesk::platform
