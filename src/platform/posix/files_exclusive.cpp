/*
 * Creates a file only when nothing is at the path and writes all its bytes, and moves a file only
 * when the target is free. O_EXCL with O_NOFOLLOW makes an existing file or link at the path fail
 * with its errno.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace vdesk::platform {

std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::error_code(e, std::generic_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close is reported, since the written data may then be incomplete.
  if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means RENAME_NOREPLACE is not supported; any other error, such as EEXIST, is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  // File systems without the flag: a hard link fails on anything at `to`.
  if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  ::unlink(from.c_str());
  return {};
}

}  // namespace vdesk::platform
