// Every time-out, pause and interval of the resident host's HTTP work, in
// one value so tests can shrink them.
#pragma once
#include <chrono>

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
  // Between two probes of a health gate.
  std::chrono::milliseconds gate_probe_interval = 1000ms;
};

}  // namespace vdesk::host
