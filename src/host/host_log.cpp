/*
 * Writes time-stamped host log lines to desktop.log in the install root's logs folder and rotates
 * that file by size. host_log both appends the line to the file and prints it. append_host_log
 * creates the folder and rotates the file once it reaches kLogRotateBytes. It then formats the
 * line with local time and appends it, ignoring every failure and exception.
 */
#include "host/host_log.h"

#include <cstdio>

#include "desktop/paths.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::host {

std::filesystem::path log_generation(const std::filesystem::path& log, int n) {
  auto out = log;
  // The extension is replaced with "log.N", so "desktop.log" with n = 2 becomes "desktop.log.2".
  out.replace_extension("log." + std::to_string(n));
  return out;
}

std::expected<void, std::string> rotate_log(const std::filesystem::path& log, int generations) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  // A missing file, or one whose size cannot be read, is not rotated.
  if (ec || size < kLogRotateBytes) return {};
  // The oldest generation is removed first, which frees the slot the shift below moves into.
  std::filesystem::remove(log_generation(log, generations), ec);  // absent is fine
  // With one generation this loop does not run, and only the live log moves to ".1".
  for (int n = generations - 1; n >= 1; --n) {
    const auto from = log_generation(log, n);
    if (!std::filesystem::exists(from, ec)) continue;
    // The first failed move stops the rotation and leaves the generations partly shifted.
    if (auto e = platform::replace_file(from, log_generation(log, n + 1)))
      return std::unexpected(platform::error_text(e));
  }
  if (auto e = platform::replace_file(log, log_generation(log, 1))) return std::unexpected(platform::error_text(e));
  return {};
}

std::string format_log_line(const platform::LocalTime& t, std::string_view message) {
  char stamp[32];
  // The fields are zero-padded and followed by one space; snprintf cuts the stamp to fit the
  // 32-byte buffer.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

void host_log(const std::filesystem::path& install_root, std::string_view message) {
  append_host_log(install_root, message);
  platform::print_log_line(message);
}

void append_host_log(const std::filesystem::path& install_root, std::string_view message) {
  try {
    const auto folder = desktop::logs_folder(install_root);
    const auto path = folder / "desktop.log";
    (void)platform::make_directories(folder);
    (void)rotate_log(path, 1);  // retried at the next line when it fails
    const std::string line = format_log_line(platform::local_time_now(), message);
    (void)platform::append_file(path, line);
  } catch (...) {
    // Logging never disturbs the caller.
  }
}

}  // namespace vdesk::host
