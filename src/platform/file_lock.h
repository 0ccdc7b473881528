// An exclusive lock on a file between processes. The system drops it when
// the holder ends, however it ends, so a killed holder leaves no stale lock.
// Programs the holder starts do not inherit it.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vdesk::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock
  // The file's content, read through the lock (on Windows no one else can
  // open a locked file); the system's text when it cannot be read.
  virtual std::expected<std::string, std::string> content() const = 0;
  // Replaces the file's content through the lock.
  virtual std::error_code write(std::string_view text) = 0;
};

// Creates the file when missing and locks it without waiting: the held lock,
// nullptr while another process holds it, or the system's text.
std::expected<std::unique_ptr<FileLock>, std::string> try_lock_file(const std::filesystem::path& path);

}  // namespace vdesk::platform
