/*
 * Takes an exclusive, non-blocking flock on a file, creating the file if needed. The returned
 * object holds the descriptor, and with it the lock, until it is destroyed. While the lock is
 * held, the file's text is read whole or replaced through that same descriptor. A lock held
 * elsewhere gives a null pointer rather than an error.
 */
#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace vdesk::platform {
namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

  std::expected<std::string, std::string> content() const override {
    std::string out;
    char buffer[4096];
    // pread reads from explicit offsets, so reading neither uses nor moves the file position.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error_text());
      if (n == 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

  std::error_code write(std::string_view text) override {
    // Truncates first, so shorter text leaves no tail of the old content.
    if (::ftruncate(fd_, 0) != 0) return {errno, std::system_category()};
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {errno, std::system_category()};
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<FileLock>, std::string> try_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error_text());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    return std::unexpected(os_error_text(static_cast<std::uint32_t>(err)));
  }
  return std::make_unique<PosixFileLock>(fd);
}

}  // namespace vdesk::platform
