// What the fake programs share: the project's own platform helpers plus the
// few things only a fake needs (its appended configuration, a detached copy
// of itself).
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/elevate.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::fakes {

// Marks the start of a fake's configuration appended to its binary.
inline constexpr std::string_view kConfigMarker = "\n--vdesk-fake-config--\n";

inline std::optional<std::string> env(std::string_view name) { return platform::get_env(name); }
inline std::vector<std::pair<std::string, std::string>> environment() { return platform::environment(); }
inline std::uint32_t own_pid() { return platform::current_pid(); }
inline std::string utf8(const std::filesystem::path& p) { return platform::path_to_utf8(p); }
inline std::filesystem::path from_utf8(std::string_view s) { return platform::path_from_utf8(s); }

inline void append_line(const std::filesystem::path& path, const std::string& line) {
  (void)platform::append_file(path, line + "\n");
}

// A reader that has the file open for a moment (a test polling it) makes a
// rename over it fail on Windows: tried again until a deadline, as a real
// store would not lose the write. False, the temporary file removed, when
// it never took.
inline bool write_atomically(const std::filesystem::path& path, const std::string& bytes) {
  auto temp = path;
  temp += ".tmp" + std::to_string(own_pid());
  if (platform::write_file(temp, bytes)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (const auto err = platform::replace_file(temp, path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader lets go in a moment
  }
  return true;
}

// Writes the text to a standard stream as it is.
inline void say(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The argument after `name`; empty when there is none.
inline std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

// The state folder of a fake system program, named by `variable` and made
// when missing, with this call appended to its calls.log as a JSON array of
// the arguments; nullopt, said on standard error, when the variable is unset.
inline std::optional<std::filesystem::path> state_folder(std::string_view program, const std::string& variable,
                                                         const std::vector<std::string>& args) {
  const auto text = env(variable);
  if (!text) {
    say(stderr, std::string(program) + ": " + variable + " is not set\n");
    return std::nullopt;
  }
  const auto dir = from_utf8(*text);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  append_line(dir / "calls.log", nlohmann::json(args).dump());
  return dir;
}

// The arguments after the program path.
inline std::vector<std::string> arguments(int argc, char** argv) {
  platform::init_process(argc, argv);
  auto all = platform::process_arguments().value_or(std::vector<std::string>{});
  if (!all.empty()) all.erase(all.begin());
  return all;
}

// The text after the last marker in the running binary; empty when none.
inline std::string appended_config() {
  const auto exe = platform::current_exe_path();
  if (!exe) return {};
  const auto bytes = platform::read_file(*exe, platform::kAnyFileSize);
  if (!bytes) return {};
  const auto at = bytes->rfind(kConfigMarker);
  return at == std::string::npos ? std::string() : bytes->substr(at + kConfigMarker.size());
}

// Starts this program again with `args`, inheriting every handle (so the
// copy keeps the caller's output pipes open), and does not wait for it.
inline void spawn_detached_self(const std::vector<std::string>& args) {
  const auto exe = platform::current_exe_path();
  if (!exe) return;
#ifdef _WIN32
  std::string line = platform::quote_windows_arg(utf8(*exe));
  for (const auto& a : args) line += " " + platform::quote_windows_arg(a);
  std::wstring wide(line.begin(), line.end());  // the arguments fakes pass are ASCII
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (::fork() == 0) {
    std::vector<std::string> storage{exe->string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(storage[0].c_str(), argv.data());
    ::_exit(127);
  }
#endif
}

}  // namespace vdesk::fakes
