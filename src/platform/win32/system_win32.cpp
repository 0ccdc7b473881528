#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>

#include "common/text.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {

void init_process(int, char**) {
  // Output goes out byte for byte: no CRLF translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::expected<std::vector<std::string>, std::string> process_arguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return std::unexpected("CommandLineToArgvW failed: Win32 error " + std::to_string(GetLastError()));
  std::vector<std::string> out;
  std::string error;
  for (int i = 0; i < argc; ++i) {
    auto utf8 = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i])));
    if (!utf8) {
      error = "argument " + std::to_string(i) + " is not valid Unicode";
      break;
    }
    out.push_back(std::move(*utf8));
  }
  LocalFree(argv);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::optional<std::string> get_env(std::string_view name) {
  const auto wname = to_wide(name);
  if (!wname) return std::nullopt;
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set but empty
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname->c_str(), buf.data(), n);
  buf.resize(n);
  return from_wide(buf);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  LPWCH block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p;) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\..." start with '=': the name is never empty.
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = from_wide(entry.substr(0, eq));
    auto value = from_wide(entry.substr(eq + 1));
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::filesystem::path> current_exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t current_pid() { return GetCurrentProcessId(); }

std::uint64_t unix_time_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::filesystem::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buf, n));
}

namespace {
void write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // graphical program without a console
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-8 bytes in its own code page: give it UTF-16.
    const auto wide = to_wide(utf8_lossy(text));
    const std::wstring_view w = wide ? std::wstring_view(*wide) : std::wstring_view();
    for (std::size_t at = 0; at < w.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192));
      if (!WriteConsoleW(h, w.data() + at, chunk, &written, nullptr) || written == 0) return;
      at += written;
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

}  // namespace vdesk::platform

namespace vdesk::platform {

namespace {
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }
}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const auto ec = last_error();
      CloseHandle(h);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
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

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

}  // namespace vdesk::platform
