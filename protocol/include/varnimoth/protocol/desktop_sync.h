// The desktop/sync exchange with the platform server: endpoint URL, report
// body, reading of the answer and resolution of the package URL.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol {

struct SyncReport {
  std::string status;  // "ok" or "failed"
  std::optional<std::string> installedBuildId;
  std::optional<std::string> lastError;

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

struct InstallPlan {
  std::string buildId;  // as received
  std::string path;     // as received
  std::string url;      // absolute package URL on the server's own origin
  std::string sha256;   // 64 hexadecimal digits, lower case

  friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};

// Action "none" leaves `install` empty; action "install" fills it.
struct SyncOutcome {
  std::optional<InstallPlan> install;

  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// Origin of the server URL + "/api/daemon/desktop/sync"; any scheme.
std::expected<std::string, ProtocolError> desktop_sync_url(std::string_view server_url);

SyncReport new_sync_report(std::optional<std::string> installed_build_id, bool failed,
                           std::optional<std::string> last_error);

// Compact object: installedBuildId (string or null), status, lastError (only when present).
std::string sync_report_json(const SyncReport& report);

std::expected<SyncOutcome, ProtocolError> parse_sync_response(std::string_view body, std::string_view server_url);

// The key's value when it is a non-empty string.
std::expected<std::string, ProtocolError> install_field(const vdesk::json::Value& object, std::string_view key);

bool has_non_hex_digit(std::string_view text);

// Absolute URL for an install path (absolute, rooted or relative), accepted
// only on the server's own origin over http or https.
std::expected<std::string, ProtocolError> resolve_install_url(std::string_view server_url, std::string_view path);

}  // namespace varnimoth::protocol
