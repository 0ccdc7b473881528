#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/text.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {
namespace {
std::vector<std::string>& saved_args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void init_process(int argc, char** argv) {
  saved_args().assign(argv, argv + argc);
  std::signal(SIGPIPE, SIG_IGN);
}

std::expected<std::vector<std::string>, std::string> process_arguments() {
  const auto& args = saved_args();
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!is_valid_utf8(args[i])) return std::unexpected("argument " + std::to_string(i) + " is not valid UTF-8");
  return args;
}

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t unix_time_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no stream: the text is lost, the command goes on
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(1, text); }
void write_stderr(std::string_view text) { write_all(2, text); }

}  // namespace vdesk::platform

namespace vdesk::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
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

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace vdesk::platform
