/*
 * Writes a file only if no file of that name exists yet, and moves a file only onto a free name;
 * each reports failure as the system error code.
 */
#include <windows.h>

#include <algorithm>

#include "platform/system.h"

namespace vdesk::platform {
namespace {
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }
}  // namespace

std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile counts in DWORD, so bytes go out at most 16 MiB per call, continuing after partial
    // writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 24));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) {
      const auto ec = last_error();
      CloseHandle(h);
      return ec;
    }
    bytes.remove_prefix(n);
  }
  if (!CloseHandle(h)) return last_error();
  return {};
}

std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails if the target exists; write-through returns
  // only once the move is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

}  // namespace vdesk::platform
