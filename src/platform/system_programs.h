// Windows system programs (netsh, netstat, tasklist, sc, ...) run without a
// console window, with their output captured and no time limit.
// Windows takes them from the system folder only; the POSIX stand-in looks
// them up on PATH, so tests put fakes first.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::platform {

struct CapturedRun {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Where a system program named without folder or extension lives; nullopt
// when it cannot be found.
std::optional<std::filesystem::path> system_program_path(std::string_view name);

// Runs `program` with `args` (each one argument), standard input empty, both
// outputs read to their end, and waits for it. The error is the system's text
// for a start that failed.
std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

}  // namespace vdesk::platform
