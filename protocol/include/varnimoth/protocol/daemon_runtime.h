// What a running connector says about itself (runtime file and status
// answer), the readiness rule, the health-gate step, build ids and the names
// of the host's upgrade staging entries.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol {

struct DaemonRuntimeState {
  std::string instanceId;            // non-empty
  std::optional<std::uint32_t> pid;  // only 1 to 4294967295
  std::uint16_t port = 0;            // 1 to 65535

  friend bool operator==(const DaemonRuntimeState&, const DaemonRuntimeState&) = default;
};

struct DaemonStatus {
  std::string status;  // empty when missing or not a string
  std::optional<std::string> instanceId;
  std::optional<std::string> buildId;
  std::optional<std::string> registerState;  // computerControl.register.state

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

// One gate, owned and stepped by its caller; times in milliseconds from the gate's start.
struct HealthGate {
  std::optional<std::uint64_t> healthy_since;
  std::uint64_t deadline_ms = 0;
  std::uint64_t hold_ms = 0;
};

enum class GateStep : std::uint8_t { Wait = 0, Pass = 1, Fail = 2 };

enum class BuildIdComparison : std::uint8_t { Different = 0, Same = 1, Unknown = 2 };

inline constexpr std::string_view kUpgradeStagingPrefix = ".varnimoth-upgrade-";

std::expected<DaemonRuntimeState, ProtocolError> parse_runtime_state(std::string_view text);

// The same file read loosely, for the status report. The host acts on the
// file, so it takes only a whole, valid record; the report shows whatever a
// connector of any version wrote, so it requires no field, keeps a port of 0
// for the caller to judge, skips unknown keys and also takes an array of the
// four fields in this order. Bad JSON, a repeated key and a field of the wrong
// type or range are still refused.
struct LooseRuntimeState {
  std::optional<std::uint16_t> port;
  std::optional<std::string> instanceId;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> buildId;
};
std::expected<LooseRuntimeState, ProtocolError> parse_runtime_state_loosely(std::string_view text);
std::expected<DaemonStatus, ProtocolError> parse_daemon_status(std::string_view body);

// The build id of a connector that is ready under the expected instance id.
std::optional<std::string> ready_build_id(const DaemonStatus& status, std::string_view expected_instance_id);

GateStep health_gate_step(HealthGate& gate, std::uint64_t now_ms, bool healthy);

bool is_upgrade_staging_name(std::string_view name);

BuildIdComparison compare_build_ids(std::optional<std::string_view> a, std::optional<std::string_view> b);

// 14 decimal digits, "-", 12 hexadecimal digits of either case.
bool is_build_id(std::string_view text);

}  // namespace varnimoth::protocol
