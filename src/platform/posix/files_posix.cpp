#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace vdesk::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uintmax_t most) {
  const auto failed = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
  const auto refused = [](FileReadRefusal r) { return std::unexpected(make_error_code(r)); };
  // Looked at before it is opened: opening a device can be an act of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return refused(FileReadRefusal::NotRegularFile);
  // Without waiting for a writer, should a FIFO have taken the file's place since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  const auto close_with = [fd](auto result) {
    ::close(fd);
    return result;
  };
  if (::fstat(fd, &st) != 0) return close_with(failed(errno));
  if (!S_ISREG(st.st_mode)) return close_with(refused(FileReadRefusal::NotRegularFile));
  if (static_cast<std::uintmax_t>(st.st_size) > most) return close_with(refused(FileReadRefusal::TooLarge));
  std::string out;
  char buf[65536];
  // A file that grows while it is read (or, in /proc, tells no size) is held
  // to the same limit.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return close_with(failed(errno));
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > most - out.size()) return close_with(refused(FileReadRefusal::TooLarge));
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
// Opens with `flags`, writes every byte and closes: the one write path of the
// whole-file helpers below.
std::error_code write_whole(const std::filesystem::path& path, int flags, mode_t mode, std::string_view bytes) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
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
  if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
  return {};
}
}  // namespace

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(path, O_CREAT | O_TRUNC, 0666, bytes);
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

bool is_disk_full(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return true;
  const bool errno_code = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return errno_code && ec.value() == EDQUOT;
}

std::error_code append_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(path, O_APPEND | O_CREAT, 0666, bytes);
}

std::error_code create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole(path, O_CREAT | O_EXCL | O_NOFOLLOW, 0600, bytes);
}

std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  // File systems without the flag: a hard link fails on anything at `to`.
  if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  ::unlink(from.c_str());
  return {};
}

std::error_code make_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

// The library looks at links with lstat here, so it never follows one.
std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

std::optional<std::pair<std::filesystem::path, std::error_code>> held_file_in(const std::filesystem::path&) {
  return std::nullopt;
}

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec;
}

namespace {
std::error_code fsync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  int rc = 0;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::error_code(e, std::generic_category());
  return {};
}
}  // namespace

// Read-only is enough for fsync, and a copy keeps its source's mode, which
// may not let this process write.
std::error_code flush_file(const std::filesystem::path& path) { return fsync_path(path, 0); }

std::error_code flush_folder(const std::filesystem::path& path) { return fsync_path(path, O_DIRECTORY); }

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// A rename goes through whoever has the old file open.
bool is_held_open(const std::error_code&) { return false; }

}  // namespace vdesk::platform

namespace vdesk::platform {

std::expected<FileWriter, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileWriter(fd);
}

std::error_code FileWriter::write(std::string_view bytes) {
  if (handle_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code FileWriter::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace vdesk::platform
