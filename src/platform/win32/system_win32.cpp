/*
 * Gives the program its arguments, environment, paths, time and standard output on Windows. All
 * text is UTF-8 inside the program and is converted to and from UTF-16 at the system calls. Writes
 * to a console go as UTF-16; writes to pipes and files go as raw bytes.
 */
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
  // Arguments come from the UTF-16 command line, not from main's narrow argv.
  if (!argv) return std::unexpected("CommandLineToArgvW failed: Win32 error " + std::to_string(GetLastError()));
  std::vector<std::string> out;
  std::string error;
  for (int i = 0; i < argc; ++i) {
    auto utf8 = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i])));
    // The first argument that fails conversion stops the loop; the array is still freed before the
    // error returns.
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
  // Both "set but empty" and "not set" return 0, so clearing the error first tells them apart.
  SetLastError(0);
  // With no buffer, n is the size including the terminator, and the second call returns the length
  // without it; for example, "abc" gives 4 and then 3.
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
  // The block is a run of NUL-terminated entries, ending in an empty one.
  for (const wchar_t* p = block; *p;) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\..." start with '=': the name is never empty.
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = from_wide(entry.substr(0, eq));
    auto value = from_wide(entry.substr(eq + 1));
    // An entry is dropped if either its name or its value fails conversion.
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
    // n equal to the buffer size means the path was cut short. The buffer doubles from 260 to 520
    // and so on up to 33280 characters, and then the function gives up.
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
  // Times before 1970 read as 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::filesystem::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // An n above MAX_PATH + 1 is the size the path would need, not a length that fit.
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
      // written moves the position forward, and a write that takes nothing ends the loop instead
      // of spinning.
      if (!WriteConsoleW(h, w.data() + at, chunk, &written, nullptr) || written == 0) return;
      at += written;
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    // Pipes and files get the bytes unchanged, in pieces of at most 1 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

}  // namespace vdesk::platform
