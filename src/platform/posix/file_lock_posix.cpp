#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace vdesk::platform {
namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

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
