/*
 * Process-wide basics on POSIX. init_process must run first: it stores argv in a function-local
 * static, which process_arguments later checks for UTF-8, and it ignores SIGPIPE so that a write
 * to a closed pipe returns an error instead of ending the process. The other functions read the
 * environment, /proc/self/exe, the clock and the temp folder. They also write whole texts to
 * descriptors 1 and 2.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
    // The search starts at index 1, so a name that itself begins with '=' keeps that character. An
    // entry with no later '=' or with invalid UTF-8 is left out.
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
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // unsigned value.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  // When temp_directory_path fails (for example, TMPDIR names no folder), /tmp is used.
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
