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

}  // namespace vdesk::platform

namespace vdesk::platform {

// Whole-file helpers with the system's own error codes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The file or a folder on its path is not there (on Windows also an invalid
// drive or an unreachable network path or share).
bool is_not_found(const std::error_code& ec);
// Creates or truncates.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
// Appends at the end of the file, creating it when absent; other processes
// may read, write and delete it meanwhile (Windows sharing flags).
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);
// The system's file copy (contents and attributes), replacing `to`.
std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` onto `to` in one step, replacing an existing `to`.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `bytes` to a copy beside `target`, then renames it over `target`: a
// reader sees the old file or the new one, never a part. The error reads
// "write <target> failed: <system text>".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// Creates a file that must not exist yet (a link in its place counts as
// existing and is never followed) and writes the bytes.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` onto `to` only when nothing is at `to`.
std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and every missing folder above it; a folder that already
// exists is success. On Windows the code is the Windows error code.
std::error_code make_directories(const std::filesystem::path& path);

// Removes a file, or a folder with everything in it. A link (symbolic link or
// junction) is removed itself and never followed, so nothing outside the
// tree is touched. Nothing there is success.
std::error_code remove_tree(const std::filesystem::path& path);

// A broken invariant: writes the text and ends the process abnormally.
[[noreturn]] void fatal_internal(std::string_view text);

}  // namespace vdesk::platform
