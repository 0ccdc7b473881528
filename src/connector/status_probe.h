// The local status probe: what `status` and the window report about the connector.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace vdesk::connector {

struct DaemonStatusProbe {
  bool process_running = false;
  bool status_ok = false;
  bool configured = false;
  std::optional<bool> elevated;
  std::optional<std::uint64_t> computer_id;
  std::optional<std::string> server_url;
  std::optional<std::string> register_state;
  std::optional<std::string> instance_id;
  std::optional<std::string> build_id;
  std::string detail;
};

// The connector's own files read loosely (the protocol library's loose
// readers): an object (unknown keys skipped, a repeated key refused) or an
// array of exactly the record's length.
struct DaemonConfigFile {
  std::optional<std::string> server_url;
  std::optional<std::uint64_t> computer_id;
};
struct RuntimeState {
  std::optional<std::uint16_t> port;
  std::optional<std::string> instance_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> build_id;
};
std::expected<DaemonConfigFile, std::string> read_daemon_config_file(std::string_view text);
std::expected<RuntimeState, std::string> read_runtime_state_file(std::string_view text);

// The status request's own limit, and how long the caller waits for it
// (a little more, so that the request's own failure is what is reported).
struct StatusProbeLimits {
  std::chrono::milliseconds request{1500};
  std::chrono::milliseconds wait{2000};
};

// Never fails: every problem becomes `detail` and flags. Blocks at most
// `limits.wait` after its probe thread starts; that thread is left to end on its own.
DaemonStatusProbe probe_daemon_status(const std::filesystem::path& data_root,
                                      std::shared_ptr<platform::HttpClient> http, StatusProbeLimits limits = {});

}  // namespace vdesk::connector
