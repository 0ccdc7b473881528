// Which build the running connector is, asked of the connector itself, and
// the health gate that waits until a build has stayed ready long enough.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_http.h"
#include "varnimoth/protocol/daemon_runtime.h"

namespace vdesk::host {

// "daemon.runtime.json" in the data root: nothing when there is no such file,
// an error text when it cannot be read or is not a valid runtime state.
std::expected<std::optional<varnimoth::protocol::DaemonRuntimeState>, std::string> read_runtime_state(
    const std::filesystem::path& data_root);

// "http://127.0.0.1:<port>/api/daemon/status"
std::string daemon_status_url(std::uint16_t port);

// The build id of a ready connector, or nothing. Anything on the network
// path (refused, timed out, a non-2xx status) is "not ready"; an error means
// the runtime file or a 2xx status body cannot be read.
std::expected<std::optional<std::string>, std::string> probe_running_build(HostSession& session,
                                                                           const std::filesystem::path& data_root);

enum class GateResult { Passed, Failed, Interrupted };

// Probes at once and then once per interval until the build (any build when
// `expected_build_id` is empty) has answered ready on consecutive probes for
// `stable_ms`: Passed; Failed once `stable_ms + extra_ms` has passed first.
// `interrupted` (when set) is asked before each probe: once it says yes, the
// gate stops judging and answers Interrupted.
GateResult wait_health_gate(HostSession& session, const std::filesystem::path& data_root,
                            std::optional<std::string_view> expected_build_id, std::uint64_t stable_ms,
                            std::uint64_t extra_ms, const std::function<bool()>& interrupted);

// The build of a connector just started, once it answers ready: probes at
// once and then once per gate interval; nothing when `limit` passes first.
std::optional<std::string> await_running_build(HostSession& session, const std::filesystem::path& data_root,
                                               std::chrono::milliseconds limit);

}  // namespace vdesk::host
