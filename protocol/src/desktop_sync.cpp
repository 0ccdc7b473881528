/*
 * Builds the desktop sync endpoint URL, writes sync reports as JSON bodies, and reads the server's
 * sync response into either no action or an install plan. An "install" response needs non-empty
 * buildId, path and sha256 strings, the digest being 64 hex digits. The install path is resolved
 * against the server URL and accepted only on the server's own origin with an http or https
 * scheme. Failures come back as a ProtocolError whose kind separates a malformed response, a bad
 * server URL and a rejected path.
 */
#include "varnimoth/protocol/desktop_sync.h"

#include "common/text.h"
#include "json_read.h"
#include "varnimoth/protocol/url.h"

namespace varnimoth::protocol {
namespace {

using vdesk::json::Value;

constexpr std::string_view kKind = kinds::InvalidEndpointResponse;
constexpr std::string_view kSyncPath = "/api/daemon/desktop/sync";

ProtocolError response_error(std::string_view message) { return protocol_error(kKind, message); }

ProtocolError invalid_server_url() { return protocol_error(kinds::InvalidServerUrl, "serverUrl is not a valid URL"); }

// The server URL text up to its first "?" or "#", then up to its last "/"
// unless that "/" belongs to the "://".
std::string_view relative_base(std::string_view server_url) {
  std::string_view base = server_url.substr(0, server_url.find_first_of("?#"));
  std::size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return base;
  std::size_t separator = base.find("://");
  if (separator != std::string_view::npos && slash == separator + 2) return base;
  return base.substr(0, slash);
}

}  // namespace

std::expected<std::string, ProtocolError> desktop_sync_url(std::string_view server_url) {
  auto url = parse_url(server_url);
  if (!url) return std::unexpected(invalid_server_url());
  return format_origin(*url) + std::string(kSyncPath);
}

SyncReport new_sync_report(std::optional<std::string> installed_build_id, bool failed,
                           std::optional<std::string> last_error) {
  // The aggregate initializer is positional, so this order must match SyncReport's declaration:
  // status, then installedBuildId, then lastError.
  return SyncReport{failed ? "failed" : "ok", std::move(installed_build_id), std::move(last_error)};
}

std::string sync_report_json(const SyncReport& report) {
  // Error texts may come from the system in any encoding; the body must
  // stay valid JSON, so invalid UTF-8 is replaced rather than sent on.
  vdesk::json::ObjectWriter writer;
  // installedBuildId is always written, as null when absent, whereas lastError is left out of the
  // object entirely when absent.
  if (report.installedBuildId) {
    writer.string("installedBuildId", vdesk::utf8_lossy(*report.installedBuildId));
  } else {
    writer.null("installedBuildId");
  }
  writer.string("status", vdesk::utf8_lossy(report.status));
  if (report.lastError) writer.string("lastError", vdesk::utf8_lossy(*report.lastError));
  return writer.finish();
}

std::expected<std::string, ProtocolError> install_field(const Value& object, std::string_view key) {
  auto value = detail::lookup(object, key, kKind);
  if (!value) return std::unexpected(value.error());
  // A null pointer from lookup means the key is absent; absent, non-string and empty values all
  // get the same "missing" error, while a repeated key already fails inside lookup.
  if (*value == nullptr || !(*value)->is_string() || (*value)->string.empty()) {
    return std::unexpected(response_error("desktop/sync install action is missing " + std::string(key)));
  }
  return (*value)->string;
}

bool has_non_hex_digit(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return true;
  }
  return false;
}

std::expected<SyncOutcome, ProtocolError> parse_sync_response(std::string_view body, std::string_view server_url) {
  auto value = detail::parse_json(body, kKind);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(response_error("desktop/sync response is not an object"));
  auto action = detail::lookup(*value, "action", kKind);
  if (!action) return std::unexpected(action.error());
  if (*action == nullptr || !(*action)->is_string()) {
    return std::unexpected(response_error("desktop/sync response has no action"));
  }
  const std::string& name = (*action)->string;
  // No other member is read for "none", so install fields sent alongside it are ignored.
  if (name == "none") return SyncOutcome{};
  if (name != "install") {
    return std::unexpected(response_error("desktop/sync response has an unknown action: " + name));
  }

  // Fields are checked in the order buildId, path, sha256, and the first failure is the one
  // reported.
  auto build_id = install_field(*value, "buildId");
  if (!build_id) return std::unexpected(build_id.error());
  auto path = install_field(*value, "path");
  if (!path) return std::unexpected(path.error());
  auto sha256 = install_field(*value, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  // Exactly 64 hex digits in either case: 63 characters, or a "g" anywhere, is refused.
  if (sha256->size() != 64 || has_non_hex_digit(*sha256)) {
    return std::unexpected(response_error("desktop/sync install action has an invalid sha256"));
  }
  auto url = resolve_install_url(server_url, *path);
  if (!url) return std::unexpected(url.error());
  // The plan keeps both the path as sent and its resolved URL; the digest is stored lower-cased,
  // so "AB..." becomes "ab...".
  return SyncOutcome{InstallPlan{std::move(*build_id), std::move(*path), std::move(*url), vdesk::ascii_lower(*sha256)}};
}

std::expected<std::string, ProtocolError> resolve_install_url(std::string_view server_url, std::string_view path) {
  auto server = parse_url(server_url);
  if (!server) return std::unexpected(invalid_server_url());
  const std::string server_origin = format_origin(*server);

  std::string candidate;
  if (parse_url(path)) {
    candidate = path;
  } else if (!path.empty() && path.front() == '/') {
    candidate = server_origin + std::string(path);
  } else {
    candidate = std::string(relative_base(server_url)) + "/" + std::string(path);
  }

  auto target = parse_url(candidate);
  if (!target) return std::unexpected(protocol_error(kinds::InvalidPlanPath, "install path is not a URL"));
  if (format_origin(*target) != server_origin) {
    return std::unexpected(protocol_error(kinds::CrossOriginPlan, "install path is not same-origin with the Server"));
  }
  if (target->scheme != "http" && target->scheme != "https") {
    return std::unexpected(protocol_error(kinds::UnsupportedPlanProtocol, "install path has an unsupported protocol"));
  }
  // The candidate text is returned, not a re-formatted URL, so its path, query and host case stay
  // as built.
  return candidate;
}

}  // namespace varnimoth::protocol
