/*
 * Reads the connector's connection config in two ways over the shared JSON helpers.
 * parse_daemon_config turns the text into a JSON value and hands it to validate_daemon_config,
 * which checks keys, id, URL and token in a fixed order and returns the first failure.
 * parse_daemon_config_loosely lifts only serverUrl and computerId through the loose record helpers
 * for the status report. The messages built here are fixed text plus, at most, an unknown key's
 * name.
 */
#include "varnimoth/protocol/daemon_config.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text.h"
#include "json_read.h"
#include "varnimoth/protocol/url.h"

namespace varnimoth::protocol {
namespace {

using vdesk::json::Value;

constexpr std::string_view kKind = kinds::InvalidConfig;
// Exactly these three keys are allowed; their order also fixes the slots of the found array that
// is unpacked into named pointers below.
constexpr std::array<std::string_view, 3> kKeys = {"serverUrl", "computerId", "computerToken"};
constexpr std::string_view kTokenFormat =
    "daemon config computerToken must be computerId followed by 43 Base64URL characters";

ProtocolError config_error(std::string_view message) { return protocol_error(kKind, message); }

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The decimal id before the token's first "."; nullopt when the form is wrong
// or the number does not fit 64 bits.
std::optional<std::uint64_t> token_id(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = token.substr(0, dot);
  std::string_view secret = token.substr(dot + 1);
  // A leading zero is refused, so each id has only one spelling: "07." fails where "7." passes.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  // The secret after the first "." must be exactly 43 Base64URL characters; a second "." inside it
  // fails the character check.
  if (secret.size() != 43 || !std::ranges::all_of(secret, is_base64url_char)) return std::nullopt;
  // The bound UINT64_MAX makes digits that overflow 64 bits yield nullopt, which the caller
  // reports as a bad token format.
  return vdesk::parse_decimal(digits, UINT64_MAX);
}

}  // namespace

std::expected<DaemonConfig, ProtocolError> parse_daemon_config(std::string_view text) {
  auto value = detail::parse_json(text, kKind);
  if (!value) return std::unexpected(value.error());
  return validate_daemon_config(*value);
}

std::expected<LooseDaemonConfig, ProtocolError> parse_daemon_config_loosely(std::string_view text) {
  auto value = detail::parse_json(text, kKind);
  if (!value) return std::unexpected(value.error());
  // Only serverUrl and computerId are pulled out, in that order, so fields[0] is the URL and
  // fields[1] the id; the token is never read.
  auto fields = detail::loose_record(*value, {"serverUrl", "computerId"}, "struct DaemonConfigFile", kKind);
  if (!fields) return std::unexpected(fields.error());
  auto url = detail::loose_string((*fields)[0], kKind);
  if (!url) return std::unexpected(url.error());
  // The bound is UINT64_MAX, not kMaxComputerId, so the report still shows an id the strict reader
  // would refuse.
  auto id = detail::loose_unsigned((*fields)[1], UINT64_MAX, kKind);
  if (!id) return std::unexpected(id.error());
  return LooseDaemonConfig{std::move(*url), *id};
}

std::expected<DaemonConfig, ProtocolError> validate_daemon_config(const Value& value) {
  if (!value.is_object()) return std::unexpected(config_error("daemon config must be an object"));

  // The first unknown key in byte-wise order, so the report does not depend
  // on how the file happens to be laid out.
  const std::string* unknown = nullptr;
  for (const auto& [key, member] : value.members) {
    if (std::ranges::find(kKeys, key) != kKeys.end()) continue;
    if (unknown == nullptr || key < *unknown) unknown = &key;
  }
  if (unknown != nullptr) {
    return std::unexpected(config_error("daemon config has an unknown field: " + *unknown));
  }

  std::array<const Value*, 3> found{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto member = detail::lookup(value, kKeys[i], kKind);
    if (!member) return std::unexpected(member.error());
    found[i] = *member;
  }
  const auto [server_url, computer_id, computer_token] = found;
  // With unknown keys already refused, any count other than three means a key is missing; this
  // guard comes before any of the found pointers is dereferenced.
  if (value.members.size() != 3) {
    return std::unexpected(config_error("daemon config requires computerId, serverUrl and computerToken"));
  }

  // Only an Unsigned value from 1 to 2^53 - 1 passes; for example 0 and 9007199254740992 both
  // fail.
  if (computer_id->kind != Value::Kind::Unsigned || computer_id->unsigned_value == 0 ||
      computer_id->unsigned_value > kMaxComputerId) {
    return std::unexpected(config_error("daemon config computerId must be a positive safe integer"));
  }
  const std::uint64_t id = computer_id->unsigned_value;

  if (!server_url->is_string()) return std::unexpected(config_error("daemon config has no serverUrl"));
  auto origin = normalize_server_origin(server_url->string);
  if (!origin) {
    return std::unexpected(config_error("daemon config serverUrl must be an HTTP(S) origin URL"));
  }

  if (!computer_token->is_string()) {
    return std::unexpected(config_error("daemon config has no computerToken"));
  }
  // The token's numeric prefix must equal the id: id 42 needs a token of "42." followed by 43
  // Base64URL characters.
  auto encoded_id = token_id(computer_token->string);
  if (!encoded_id) return std::unexpected(config_error(kTokenFormat));
  if (*encoded_id != id) {
    return std::unexpected(config_error("daemon config computerToken must encode the same computerId"));
  }

  // serverUrl takes the origin from normalize_server_origin rather than the file's text; the token
  // is kept as written.
  return DaemonConfig{std::move(*origin), computer_token->string, id};
}

}  // namespace varnimoth::protocol
