// The connector's short queries: --version and daemon inspect, run with
// captured output and a time-out so a stuck connector never stalls the host.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "varnimoth/protocol/inspect.h"

namespace vdesk::host {

// stdout, stderr and the exit code as the system reports it.
using CommandOutput = platform::CapturedRun;

struct CommandTimings {
  std::chrono::milliseconds poll_interval{50};
  // How long the output readers may still take after the child ended or
  // was killed (a grandchild may hold the pipes).
  std::chrono::milliseconds reader_grace{2000};
};

inline constexpr std::chrono::seconds kVersionTimeout{5};
inline constexpr std::chrono::seconds kInspectTimeout{10};
inline constexpr std::chrono::seconds kAlignInspectTimeout{4};

std::expected<CommandOutput, std::string> run_with_timeout(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments,
                                                           std::chrono::seconds timeout,
                                                           const CommandTimings& timings = {});

// Trimmed standard output of "--version", its bytes as written (invalid UTF-8
// is not mended: a log escapes it as it escapes any other text).
std::expected<std::string, std::string> daemon_version(const std::filesystem::path& executable,
                                                       std::chrono::seconds timeout = kVersionTimeout,
                                                       const CommandTimings& timings = {});

std::expected<varnimoth::protocol::InspectResult, std::string> daemon_inspect(const std::filesystem::path& executable,
                                                                              const std::filesystem::path& data_root,
                                                                              const std::filesystem::path& install_root,
                                                                              const std::filesystem::path& desktop_exe,
                                                                              std::chrono::seconds timeout,
                                                                              const CommandTimings& timings = {});

}  // namespace vdesk::host
