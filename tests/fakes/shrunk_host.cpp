// varnimoth-desktop with the resident host's waits shrunk, for the tests that
// run the host as a real process: the same entry, only faster timings. At
// its end it prints what it asked of the power manager, so tests can see the
// keep-awake switching from outside.
#include <cstdio>
#include <string>

#include "app.h"
#include "platform/keep_awake_testing.h"
#include "platform/system.h"
#include "host/host_loop.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  vdesk::host::HostTimings timings;
  timings.gate_probe_interval = 100ms;
  // The extra times leave a loaded two-core runner room to start a connector;
  // they cost only the tests whose gate fails on purpose.
  timings.ordered_gate_hold = 1000ms;
  timings.ordered_gate_extra = 12000ms;
  timings.pending_gate_hold = 1000ms;
  timings.pending_gate_extra = 12000ms;
  timings.package_gate_hold = 500ms;
  timings.package_gate_extra = 10000ms;
  timings.replace_budget = 3000ms;
  timings.turn_wait = 500ms;
  timings.restart_pause = 500ms;
  vdesk::host::set_host_timings(timings);
  const int code = vdesk::run_main(argc, argv);
  std::string requests = "keep-awake requests:";
  for (auto flags : vdesk::platform::keep_awake_requests()) {
    char text[16];
    std::snprintf(text, sizeof text, " %08x", static_cast<unsigned>(flags));
    requests += text;
  }
  vdesk::platform::write_stderr(requests + "\n");
  return code;
}
