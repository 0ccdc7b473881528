// Strict reading of the connector's connection config ("daemon-config.json").
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol {

inline constexpr std::uint64_t kMaxComputerId = 9007199254740991ULL;  // 2^53 - 1

struct DaemonConfig {
  std::string serverUrl;      // normalised origin, never the file's raw text
  std::string computerToken;  // credential: never put it in a message or a log
  std::uint64_t computerId = 0;

  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// Errors are of kind "InvalidConfig". A message may name an unknown key but
// never quotes a value of the file.
std::expected<DaemonConfig, ProtocolError> parse_daemon_config(std::string_view text);
std::expected<DaemonConfig, ProtocolError> validate_daemon_config(const vdesk::json::Value& value);

// The same file read loosely, for the status report, which shows the server
// and the computer a file names even where the connector would refuse the
// file: no field is required, the URL is not checked, the token is never
// read, unknown keys are skipped and an array of the two fields in this order
// is taken too. Bad JSON, a repeated key and a field of the wrong type are
// still refused.
struct LooseDaemonConfig {
  std::optional<std::string> serverUrl;
  std::optional<std::uint64_t> computerId;
};
std::expected<LooseDaemonConfig, ProtocolError> parse_daemon_config_loosely(std::string_view text);

}  // namespace varnimoth::protocol
