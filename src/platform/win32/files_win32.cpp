#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace vdesk::platform {

namespace {
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }
}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uintmax_t most) {
  const auto refused = [](FileReadRefusal r) { return std::unexpected(make_error_code(r)); };
  // A folder cannot be opened as a file at all ("access denied"): said as it is.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return refused(FileReadRefusal::NotRegularFile);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  const auto close_with = [h](auto result) {
    CloseHandle(h);
    return result;
  };
  // A pipe or a device (CON, NUL, a serial port) is no file to read whole.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return close_with(refused(FileReadRefusal::NotRegularFile));
  const std::uintmax_t size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > most) return close_with(refused(FileReadRefusal::TooLarge));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return close_with(std::unexpected(last_error()));
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (n > most - out.size()) return close_with(refused(FileReadRefusal::TooLarge));
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

bool is_disk_full(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return ec == std::errc::no_space_on_device;
  return ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL;
}

bool is_not_found(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return ec == std::errc::no_such_file_or_directory;
  switch (ec.value()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

namespace {
// Writes every byte to a freshly opened handle and closes it: the one write
// path of the whole-file helpers below.
std::error_code write_whole(HANDLE h, std::string_view bytes) {
  if (h == INVALID_HANDLE_VALUE) return last_error();
  while (!bytes.empty()) {
    DWORD n = 0;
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
}  // namespace

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                     bytes);
}

std::error_code append_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                     bytes);
}

std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                     bytes);
}

std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

namespace {
bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// Win32 directly rather than std::filesystem, whose errors here are C library
// numbers rather than Windows codes.
std::error_code make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return std::error_code(static_cast<int>(code), std::system_category());
    if (auto ec = make_directories(parent)) return ec;
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    code = GetLastError();
  }
  // Someone else may have made it meanwhile; a file of that name is an error.
  if ((code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) && is_folder(path)) return {};
  return std::error_code(static_cast<int>(code), std::system_category());
}

// The library's remove_all follows junctions on Windows (it has no lstat
// there), so a planted link could make it empty a folder elsewhere: each
// entry is looked at without following it.
std::error_code remove_tree(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return std::error_code(static_cast<int>(code), std::system_category());
    // Nothing there, or a link whose target is gone: the link itself goes.
    if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
    return {};
  }
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      entries.push_back(it->path());
    if (ec) return ec;
    for (const auto& entry : entries)
      if (auto removed = remove_tree(entry)) return removed;
  }
  // A read-only file cannot be deleted until that attribute is cleared.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  const BOOL done = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!done) return last_error();
  return {};
}

std::optional<std::pair<std::filesystem::path, std::error_code>> held_file_in(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (auto held = held_file_in(it->path())) return held;
    return std::nullopt;
  }
  // Asking for delete access fails while another handle was opened without
  // delete sharing: the case in which the file could not go.
  HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::pair{path, std::error_code(static_cast<int>(code), std::system_category())};
  }
  CloseHandle(h);
  return std::nullopt;
}

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

// FlushFileBuffers needs write access, which a read-only file refuses: a
// copy keeps its source's read-only attribute, so it is off for the flush.
std::error_code flush_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  if (read_only) SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  std::error_code ec;
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
  } else {
    if (!FlushFileBuffers(h)) ec = last_error();
    CloseHandle(h);
  }
  if (read_only) SetFileAttributesW(path.c_str(), attributes);
  return ec;
}

std::error_code flush_folder(const std::filesystem::path&) { return {}; }

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

// Either code can also be lasting (a read-only or a running file): a caller
// retries within a bound only.
bool is_held_open(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  return ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_ACCESS_DENIED ||
         ec.value() == ERROR_LOCK_VIOLATION;
}

}  // namespace vdesk::platform

namespace vdesk::platform {

std::expected<FileWriter, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return FileWriter(reinterpret_cast<std::intptr_t>(h));
}

std::error_code FileWriter::write(std::string_view bytes) {
  if (handle_ == -1) return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 24));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return last_error();
    bytes.remove_prefix(n);
  }
  return {};
}

std::error_code FileWriter::close() {
  if (handle_ == -1) return {};
  const HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return last_error();
  return {};
}

}  // namespace vdesk::platform
