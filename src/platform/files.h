// Files: whole-file reads and writes with the system's own error codes, the
// writes and copies that never leave a half-written destination, and paths
// as text. One backend per platform (platform/posix/files_posix.cpp,
// platform/win32/files_win32.cpp); the rest is shared (platform/files.cpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "platform/os_error.h"  // the system's error texts

namespace vdesk::platform {

// The most read_file takes unless told otherwise: far above any settings
// file, manifest, record or config, far below what would exhaust memory.
inline constexpr std::uintmax_t kSmallFileMost = 1024 * 1024;
// For a caller that reads files of its own making of any size.
inline constexpr std::uintmax_t kAnyFileSize = static_cast<std::uintmax_t>(-1);

// What read_file refuses besides the system's own errors; error_text gives
// their words.
enum class FileReadRefusal { NotRegularFile = 1, TooLarge };
const std::error_category& file_read_category();
std::error_code make_error_code(FileReadRefusal refusal);

// Whole-file helpers with the system's own error codes. read_file reads a
// regular file only (links followed), of at most `most` bytes: a folder, a
// pipe or a device is refused without waiting on it (a FIFO that nobody
// writes, /dev/zero), and so is a longer file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uintmax_t most = kSmallFileMost);
// The file or a folder on its path is not there (on Windows also an invalid
// drive or an unreachable network path or share).
bool is_not_found(const std::error_code& ec);
// The volume (or the user's quota on it) has no room left.
bool is_disk_full(const std::error_code& ec);
// Creates or truncates.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
// Appends at the end of the file, creating it when absent; other processes
// may read, write and delete it meanwhile (Windows sharing flags).
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);
// The system's file copy (contents and attributes), replacing `to`.
std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` onto `to` in one step, replacing an existing `to`.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The replace failed only because another process has `to` open: Windows
// refuses a rename over an open file (a sharing violation, or "access
// denied" even where the reader shares delete). Never on POSIX.
bool is_held_open(const std::error_code& ec);
// replace_file, tried again while another process holds `to` open (a reader
// has it for a moment), until `limit` has passed; `clock` sleeps between two
// attempts. The error is the last attempt's.
std::error_code replace_file_when_free(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                                       const Clock& clock = {});
// Writes the file's data to the disk before returning (fsync;
// FlushFileBuffers).
std::error_code flush_file(const std::filesystem::path& path);
// Writes the folder's entries as they are now to the disk (fsync of the
// folder). Nothing on Windows, where the file system journals a rename and
// replace_file waits for it.
std::error_code flush_folder(const std::filesystem::path& path);
// What replace_through does once the fill succeeded, in this order. Tests and
// the benchmark pass steps of their own.
struct ReplaceSteps {
  std::function<std::error_code(const std::filesystem::path& file)> flush_file;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<std::error_code(const std::filesystem::path& folder)> flush_folder;
};
// flush_file, replace_file_when_free and flush_folder.
const ReplaceSteps& system_replace_steps();
// Fills `temp`, a file beside `target`, through `fill`, flushes its data, then
// renames it over `target` and flushes the folder, so that after a power cut
// `target` is the old file or the whole new one. On any failure before the
// rename the temporary file goes and `target` is as it was; the error is
// fill's own, or the system's text of the failed flush or rename. A folder
// that cannot be flushed is no failure: the new file is in place.
// write_file_atomically and atomic_copy are built on it; a caller that names
// its temporary file or checks it before the rename uses it directly.
std::expected<void, std::string> replace_through(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                 const std::function<std::expected<void, std::string>()>& fill,
                                                 const ReplaceSteps& steps = system_replace_steps());
// The temporary file of write_file_atomically, beside its target.
enum class TempName {
  numbered,  // "<target>.<pid>.tmp"
  unique,    // copy_temp_name(unique_suffix()), the form the host's start-up sweep removes
};
// Writes `bytes` to a temporary file beside `target`, then renames it over
// `target`: a reader sees the old file or the new one, never a part; on
// failure no temporary file is left. The error reads
// "write <target> failed: <system text>".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       TempName temp = TempName::numbered);
// A file written in pieces through the one handle it keeps open (a download
// of many chunks), created or truncated by create; the handle goes with
// close or with the writer. Other processes may read or delete the file
// meanwhile (Windows sharing flags).
class FileWriter {
 public:
  static std::expected<FileWriter, std::error_code> create(const std::filesystem::path& path);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();
  // Every byte, at the end of what was written.
  std::error_code write(std::string_view bytes);
  // The system's error of closing; nothing once closed.
  std::error_code close();

 private:
  explicit FileWriter(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE; -1 once closed
};
// Creates a file that must not exist yet (a link in its place counts as
// existing and is never followed) and writes the bytes.
std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` onto `to` only when nothing is at `to`.
std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `bytes` to a new temporary file beside `target` ("<name>.<pid>.tmp",
// "result.json" standing in for a name that is not Unicode text), then moves
// it to `target` only when nothing is there: a reader sees the whole file or
// none, and an existing `target` stays as it was. On failure no temporary
// file is left.
std::error_code write_new_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// Creates the folder and every missing folder above it; a folder that already
// exists is success. On Windows the code is the Windows error code.
std::error_code make_directories(const std::filesystem::path& path);

// Removes a file, or a folder with everything in it. A link (symbolic link or
// junction) is removed itself and never followed, so nothing outside the
// tree is touched. Nothing there is success.
std::error_code remove_tree(const std::filesystem::path& path);
// The first file in the tree at `path` that another program holds so that it
// cannot be removed now (on Windows: open without delete sharing), with the
// system's error; nothing when none is (always on POSIX, where an open file
// can be removed). Links are not followed.
std::optional<std::pair<std::filesystem::path, std::error_code>> held_file_in(const std::filesystem::path& path);
// Removes a folder only while it is empty; a folder with anything in it, or
// a file, stays and is the error.
std::error_code remove_empty_folder(const std::filesystem::path& path);
// Lets everyone run the file who may read it (the execute bits on POSIX;
// Windows needs none, and the call changes nothing there).
std::error_code make_executable(const std::filesystem::path& path);

// A path's text for messages and child arguments: UTF-8, invalid parts as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A regular file (links followed); anything that cannot be examined is not.
bool is_existing_file(const std::filesystem::path& path);

// A file read whole as UTF-8 text. The error is "read <path> failed: <why>";
// `missing` tells an absent file apart.
struct TextReadError {
  bool missing = false;
  std::string text;
};
std::expected<std::string, TextReadError> read_utf8_file(const std::filesystem::path& path);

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

}  // namespace vdesk::platform
