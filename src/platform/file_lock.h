// An exclusive lock on a file between processes. The system drops it when
// the holder ends, however it ends, so a killed holder leaves no stale lock.
// Programs the holder starts do not inherit it.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vdesk::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock
};

// Creates the file when missing and locks it without waiting: the held lock,
// nullptr while another process holds it, or the system's text.
std::expected<std::unique_ptr<FileLock>, std::string> try_lock_file(const std::filesystem::path& path);

}  // namespace vdesk::platform
