/*
 * Reads what a running connector reports about itself and applies the rules built on it. The
 * strict runtime reader demands a port and a non-empty instance id, the loose one takes each field
 * as optional through the shared loose-record helpers, and the status reader collects strings
 * without requiring any. ready_build_id accepts a status only when every readiness field agrees.
 * health_gate_step advances a caller-owned gate one sample at a time, and the build-id helpers
 * decide when two ids may be called different.
 */
#include "varnimoth/protocol/daemon_runtime.h"

#include "json_read.h"

namespace varnimoth::protocol {
namespace {

using vdesk::json::Value;

// False for a null pointer, for any kind other than Unsigned, and outside the inclusive range
// [low, high].
bool is_unsigned_in(const Value* value, std::uint64_t low, std::uint64_t high) {
  return value != nullptr && value->kind == Value::Kind::Unsigned && value->unsigned_value >= low &&
         value->unsigned_value <= high;
}

std::optional<std::string> string_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->string;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<DaemonRuntimeState, ProtocolError> parse_runtime_state(std::string_view text) {
  constexpr std::string_view kKind = kinds::InvalidRuntimeState;
  auto value = detail::parse_json(text, kKind);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(protocol_error(kKind, "runtime state must be an object"));

  auto port = detail::lookup(*value, "port", kKind);
  if (!port) return std::unexpected(port.error());
  // A missing port (null pointer) or one outside 1 to 65535 is refused; for example 0 and 70000
  // both fail.
  if (!is_unsigned_in(*port, 1, 65535)) {
    return std::unexpected(protocol_error(kKind, "runtime state has no valid port"));
  }
  auto instance_id = detail::lookup(*value, "instanceId", kKind);
  if (!instance_id) return std::unexpected(instance_id.error());
  if (*instance_id == nullptr || !(*instance_id)->is_string() || (*instance_id)->string.empty()) {
    return std::unexpected(protocol_error(kKind, "runtime state has no instanceId"));
  }
  auto pid = detail::lookup(*value, "pid", kKind);
  if (!pid) return std::unexpected(pid.error());

  DaemonRuntimeState state;
  state.instanceId = (*instance_id)->string;
  // An absent or out-of-range pid does not refuse the record; it only leaves pid empty, so pid 0
  // gives nullopt.
  if (is_unsigned_in(*pid, 1, UINT32_MAX)) state.pid = static_cast<std::uint32_t>((*pid)->unsigned_value);
  // The narrowing cast is lossless because the range was checked above.
  state.port = static_cast<std::uint16_t>((*port)->unsigned_value);
  return state;
}

std::expected<LooseRuntimeState, ProtocolError> parse_runtime_state_loosely(std::string_view text) {
  constexpr std::string_view kKind = kinds::InvalidRuntimeState;
  auto value = detail::parse_json(text, kKind);
  if (!value) return std::unexpected(value.error());
  auto fields = detail::loose_record(*value, {"port", "instanceId", "pid", "buildId"}, "struct RuntimeState", kKind);
  if (!fields) return std::unexpected(fields.error());
  // The upper bound is 65535 with no lower one, so a port of 0 reaches the caller, who judges it.
  auto port = detail::loose_unsigned((*fields)[0], 65535, kKind);
  if (!port) return std::unexpected(port.error());
  auto instance_id = detail::loose_string((*fields)[1], kKind);
  if (!instance_id) return std::unexpected(instance_id.error());
  auto pid = detail::loose_unsigned((*fields)[2], UINT32_MAX, kKind);
  if (!pid) return std::unexpected(pid.error());
  auto build_id = detail::loose_string((*fields)[3], kKind);
  if (!build_id) return std::unexpected(build_id.error());
  LooseRuntimeState state;
  // These casts narrow values that loose_unsigned has already bounded.
  if (*port) state.port = static_cast<std::uint16_t>(**port);
  state.instanceId = std::move(*instance_id);
  if (*pid) state.pid = static_cast<std::uint32_t>(**pid);
  state.buildId = std::move(*build_id);
  return state;
}

std::expected<DaemonStatus, ProtocolError> parse_daemon_status(std::string_view body) {
  constexpr std::string_view kKind = kinds::InvalidDaemonStatus;
  auto value = detail::parse_json(body, kKind);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(protocol_error(kKind, "daemon status is not an object"));

  DaemonStatus status;
  auto read = [&](std::string_view key) -> std::expected<std::optional<std::string>, ProtocolError> {
    auto member = detail::lookup(*value, key, kKind);
    if (!member) return std::unexpected(member.error());
    return string_of(*member);
  };
  auto status_text = read("status");
  if (!status_text) return std::unexpected(status_text.error());
  // A missing or non-string status becomes empty, which ready_build_id then treats as not "ok".
  status.status = status_text->value_or("");
  auto instance_id = read("instanceId");
  if (!instance_id) return std::unexpected(instance_id.error());
  status.instanceId = std::move(*instance_id);
  auto build_id = read("buildId");
  if (!build_id) return std::unexpected(build_id.error());
  status.buildId = std::move(*build_id);

  // computerControl -> register -> state; any missing or mistyped level leaves it absent.
  const Value* level = &*value;
  // Each step requires the current level to be an object: {"computerControl": 5} stops the walk
  // and leaves registerState absent, while an error from lookup still fails the whole status.
  for (std::string_view key : {"computerControl", "register", "state"}) {
    if (level == nullptr || !level->is_object()) {
      level = nullptr;
      break;
    }
    auto member = detail::lookup(*level, key, kKind);
    if (!member) return std::unexpected(member.error());
    level = *member;
  }
  // A walk that stopped early leaves level null, and string_of then gives nullopt.
  status.registerState = string_of(level);
  return status;
}

std::optional<std::string> ready_build_id(const DaemonStatus& status, std::string_view expected_instance_id) {
  // All four must hold: status "ok", the expected instance id, a build id present, and register
  // state "registered"; any missing field means not ready.
  if (status.status != "ok") return std::nullopt;
  if (!status.instanceId || *status.instanceId != expected_instance_id) return std::nullopt;
  if (!status.buildId) return std::nullopt;
  if (!status.registerState || *status.registerState != "registered") return std::nullopt;
  return status.buildId;
}

GateStep health_gate_step(HealthGate& gate, std::uint64_t now_ms, bool healthy) {
  if (healthy) {
    // The first healthy sample starts the hold window, which lasts until an unhealthy sample
    // resets it.
    if (!gate.healthy_since) gate.healthy_since = now_ms;
    // A clock reading earlier than healthy_since counts as zero time held instead of wrapping
    // around.
    std::uint64_t held = now_ms >= *gate.healthy_since ? now_ms - *gate.healthy_since : 0;
    // With hold_ms 3000 and healthy since 1000, a sample at 3500 waits and one at 4000 passes,
    // even past the deadline.
    if (held >= gate.hold_ms) return GateStep::Pass;
  } else {
    // Any unhealthy sample restarts the hold, so the healthy time must be unbroken.
    gate.healthy_since.reset();
  }
  // The deadline is inclusive: when now_ms equals deadline_ms, the gate fails unless it passed
  // above.
  return now_ms >= gate.deadline_ms ? GateStep::Fail : GateStep::Wait;
}

bool is_upgrade_staging_name(std::string_view name) { return name.starts_with(kUpgradeStagingPrefix); }

BuildIdComparison compare_build_ids(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  // An id missing on either side cannot be judged.
  if (!a || !b) return BuildIdComparison::Unknown;
  if (*a == *b) return BuildIdComparison::Same;
  // Unequal texts count as Different only when both are well-formed build ids; unequal free text
  // gives Unknown.
  if (is_build_id(*a) && is_build_id(*b)) return BuildIdComparison::Different;
  return BuildIdComparison::Unknown;
}

bool is_build_id(std::string_view text) {
  // The layout is fixed at 27 bytes, 14 digits, "-" and 12 hex digits; for example
  // "12345678901234-0123456789ab" passes.
  if (text.size() != 27 || text[14] != '-') return false;
  for (std::size_t i = 0; i < 14; ++i) {
    if (!is_digit(text[i])) return false;
  }
  for (std::size_t i = 15; i < 27; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace varnimoth::protocol
