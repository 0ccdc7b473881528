// The command line: its grammar and the parse result the entry dispatches on.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lan_sharing/sharing_action.h"

namespace vdesk::cli {

using lan::SharingAction;

struct Tick {
  std::filesystem::path data_root;
  bool operator==(const Tick&) const = default;
};
struct SuperviseDaemon {
  bool operator==(const SuperviseDaemon&) const = default;
};
struct HoldWorker {
  std::vector<std::string> argv;
  bool operator==(const HoldWorker&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Sharing {
  std::optional<std::filesystem::path> result_file;
  SharingAction action;
  bool operator==(const Sharing&) const = default;
};

using CliCommand = std::variant<Tick, SuperviseDaemon, HoldWorker, Version, Status, Sharing>;

struct Cli {
  bool autostart = false;
  std::optional<std::string> deployment;
  std::optional<CliCommand> command;
};

// How a parse ended when it did not produce a Cli: help (exit 0, text for
// standard output) or a usage error (exit 2, text for standard error).
struct CliExit {
  int code = 2;
  std::string out;
  std::string err;
};

// Parses a whole argument vector (program path first).
std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args);

// Parses the process's own command line; help and usage errors end the process.
Cli parse_cli(const std::vector<std::string>& process_args);

}  // namespace vdesk::cli
