// The host's decision log: key=value lines with a local time stamp in
// "logs/desktop.log" of the install root, each echoed on standard error.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log_text.h"
#include "platform/local_time.h"

namespace vdesk::host {

// A log file of this size or more is moved aside before it is written again.
inline constexpr std::uintmax_t kLogRotateBytes = 10'485'760;

// Appends one line and echoes it; never fails, never throws. The message is
// written as given, line breaks included: outside texts (the server's, the
// connector's, a system program's) go through escape_log_text first, and
// addresses through loggable_url.
void host_log(const std::filesystem::path& install_root, std::string_view message);
// The same line without the echo, for a caller that writes standard error itself.
void append_host_log(const std::filesystem::path& install_root, std::string_view message);

// "YYYY-MM-DD hh:mm:ss " + message + LF.
std::string format_log_line(const platform::LocalTime& time, std::string_view message);

// "name.log" -> "name.log.<n>".
std::filesystem::path log_generation(const std::filesystem::path& log, int n);

// When `log` holds kLogRotateBytes or more: the oldest of `generations`
// older files is removed, the others move up by one, and `log` becomes
// ".log.1". The error is the I/O error's text alone; no log: nothing happens.
std::expected<void, std::string> rotate_log(const std::filesystem::path& log, int generations);

}  // namespace vdesk::host
