/*
 * Finds out which build the connector is serving. read_runtime_state reads the port and instance
 * the connector records under the data root, and probe_running_build asks that port's local status
 * endpoint. wait_health_gate feeds each probe's health into the protocol's gate until it passes or
 * fails, or until the interrupt callback stops it. await_running_build repeats the probe until any
 * build answers or its deadline passes. Both loops pace themselves with the session's clock and
 * gate_probe_interval.
 */
#include "host/running_build.h"

#include <chrono>

#include "common/text.h"
#include "host/host_paths.h"
#include "platform/files.h"

namespace vdesk::host {

namespace protocol = varnimoth::protocol;

std::expected<std::optional<protocol::DaemonRuntimeState>, std::string> read_runtime_state(
    const std::filesystem::path& data_root) {
  const auto text = platform::read_utf8_file(data_root / "daemon.runtime.json");
  if (!text) {
    // A missing state file means no connector has recorded itself: not an error, just no build.
    if (text.error().missing) return std::nullopt;
    return std::unexpected(text.error().text);
  }
  auto state = protocol::parse_runtime_state(*text);
  if (!state) return std::unexpected(std::move(state.error().message));
  return std::move(*state);
}

std::string daemon_status_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/daemon/status";
}

std::expected<std::optional<std::string>, std::string> probe_running_build(HostSession& session,
                                                                           const std::filesystem::path& data_root) {
  auto state = read_runtime_state(data_root);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::nullopt;
  auto request = open_request(session, "GET", daemon_status_url((*state)->port));
  // No connection yields no build rather than an error, so waiting loops keep probing.
  if (!request) return std::nullopt;  // not listening (yet)
  const std::uint16_t status = (*request)->status();
  const auto body = read_body(**request);
  request->reset();
  // A non-2xx status or an unreadable body means no build, while a 2xx body that does not parse is
  // an error.
  if (!body || status < 200 || status > 299) return std::nullopt;
  const auto daemon_status = protocol::parse_daemon_status(*body);
  if (!daemon_status) return std::unexpected(daemon_status.error().message);
  // The instance id from the state file is passed along with the status to pick the ready build.
  return protocol::ready_build_id(*daemon_status, (*state)->instanceId);
}

GateResult wait_health_gate(HostSession& session, const std::filesystem::path& data_root,
                            std::optional<std::string_view> expected_build_id, std::uint64_t stable_ms,
                            std::uint64_t extra_ms, const std::function<bool()>& interrupted) {
  // The deadline is hold plus extra. For an ordered install that is 30000 + 60000 = 90000 ms.
  protocol::HealthGate gate{std::nullopt, stable_ms + extra_ms, stable_ms};
  const Clock& clock = session.clock();
  const auto start = clock.now();
  for (;;) {
    if (interrupted && interrupted()) return GateResult::Interrupted;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    // A clock that reads earlier than the start gives 0 instead of a negative count.
    const std::uint64_t now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    const auto build = probe_running_build(session, data_root);
    // A probe error or an absent build is unhealthy. With an expected id, only that exact build
    // counts.
    const bool healthy = build && *build && (!expected_build_id || **build == *expected_build_id);
    switch (protocol::health_gate_step(gate, now_ms, healthy)) {
      case protocol::GateStep::Pass:
        return GateResult::Passed;
      case protocol::GateStep::Fail:
        return GateResult::Failed;
      case protocol::GateStep::Wait:
        break;
    }
    clock.sleep(session.timings().gate_probe_interval);
  }
}

std::optional<std::string> await_running_build(HostSession& session, const std::filesystem::path& data_root,
                                               std::chrono::milliseconds limit) {
  const Clock& clock = session.clock();
  const auto deadline = clock.now() + limit;
  for (;;) {
    // A state the new connector is still writing may not read yet: not ready.
    auto build = probe_running_build(session, data_root);
    if (build && *build) return *build;
    // Tested after the probe, so even a zero limit gets one probe.
    if (clock.now() >= deadline) return std::nullopt;
    clock.sleep(session.timings().gate_probe_interval);
  }
}

}  // namespace vdesk::host
