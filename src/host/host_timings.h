// Every time-out, pause and interval of the resident host's HTTP work, in
// one value so tests can shrink them.
#pragma once
#include <chrono>

#include "host/child_commands.h"
#include "platform/http_session.h"

namespace vdesk::host {

using namespace std::chrono_literals;

struct HostTimings {
  // The session's limits; a package download waits longer for each read.
  platform::SessionTimeouts session{1500ms, 1500ms, 2500ms, 2500ms};
  std::chrono::milliseconds download_receive = 900000ms;
  // desktop/sync: a pause before the second attempt, none once the budget is spent.
  std::chrono::milliseconds sync_retry_pause = 1000ms;
  std::chrono::milliseconds sync_budget = 8000ms;
  // One attempt, from sending to the answer's last byte: at most a heartbeat
  // period, so a server that trickles its answer cannot keep the loop from
  // the quit marker much longer than that.
  std::chrono::milliseconds sync_attempt_limit = 10000ms;
  // Between two probes of a health gate.
  std::chrono::milliseconds gate_probe_interval = 1000ms;
  // Health gates: hold and extra time of an ordered install, of an upgrade
  // left open by an earlier run, and of the packaged connector's refresh.
  std::chrono::milliseconds ordered_gate_hold = 30000ms;
  std::chrono::milliseconds ordered_gate_extra = 60000ms;
  std::chrono::milliseconds pending_gate_hold = 30000ms;
  std::chrono::milliseconds pending_gate_extra = 60000ms;
  std::chrono::milliseconds package_gate_hold = 5000ms;
  std::chrono::milliseconds package_gate_extra = 20000ms;
  // After a rollback: how long the restored connector may take to answer
  // before the failure report goes without its build.
  std::chrono::milliseconds restored_answer_limit = 10000ms;
  // Moving a new connector into place while the old file is still locked.
  std::chrono::milliseconds replace_pause = 200ms;
  std::chrono::milliseconds replace_budget = 30000ms;
  // The loop: longest wait on the connector per turn, pause after a failed
  // start or a non-zero exit.
  std::chrono::milliseconds turn_wait = 10000ms;
  std::chrono::milliseconds restart_pause = 5000ms;
  // The queries of a downloaded candidate and of the packaged connector.
  std::chrono::seconds version_limit = kVersionTimeout;
  std::chrono::seconds inspect_limit = kInspectTimeout;
};

}  // namespace vdesk::host
