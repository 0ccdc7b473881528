// Process-level facts and plain output, one implementation per platform
// (platform/win32/system_win32.cpp, platform/posix/system_posix.cpp).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"  // the system's error texts

namespace vdesk::platform {

// Called first thing in main(): keeps argv (the POSIX source of the
// arguments), puts standard output in binary mode and makes writes to a
// closed pipe fail instead of ending the process.
void init_process(int argc, char** argv);

// Every process argument as UTF-8, the program's path first. On Windows they
// come from the wide command line. An argument that is not valid Unicode is an
// error text naming its position.
std::expected<std::vector<std::string>, std::string> process_arguments();

// One environment variable; nullopt when unset or not valid Unicode.
std::optional<std::string> get_env(std::string_view name);
// The whole environment, in the order the system lists it (entries that are
// not valid Unicode are skipped).
std::vector<std::pair<std::string, std::string>> environment();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What a child's environment changes from the inherited one.
struct EnvironmentChange {
  // Each replaces the inherited variables of its name, in this order.
  EnvPairs set;
  // Inherited variables that go whether set or not.
  std::vector<std::string_view> removed;
  // In the order of env_entry_less (stable), the order Windows keeps its
  // environment blocks in; else the inherited order, then `set`.
  bool sorted = false;
};

// A child's environment as "NAME=value" entries: the inherited pairs less
// those that the change sets or removes, then what it sets. Names compare with
// ASCII case ignored, as Windows compares them; an inherited name keeps its case.
std::vector<std::string> environment_with(const EnvPairs& inherited, const EnvironmentChange& change);
// Whole entries, value included, with ASCII letters upper-cased, byte by
// byte; a proper prefix first.
bool env_entry_less(std::string_view a, std::string_view b);

// Full path of the running executable; nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_exe_path();
std::uint32_t current_pid();
// Nanoseconds since 1970-01-01 UTC; 0 when the clock is earlier.
std::uint64_t unix_time_nanos();
std::filesystem::path temp_dir();

// A path from UTF-8 text and back, without any ANSI code page in between.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Whole writes to standard output / error. A missing or closed stream is not
// an error: the text is simply lost.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// The text and a line end, at once.
void write_stderr_line(std::string_view line);

// A broken invariant: writes the text and ends the process abnormally.
[[noreturn]] void fatal_internal(std::string_view text);

}  // namespace vdesk::platform
