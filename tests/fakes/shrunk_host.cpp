// supervise-daemon with the resident host's waits shrunk, for the tests that
// run the host as a real process: the product's own setup and loop, only
// faster timings. At its end it prints what it asked of the power manager,
// so tests can see the keep-awake switching from outside.
#include <cstdio>
#include <string>

#include "app.h"
#include "platform/keep_awake_testing.h"
#include "platform/system.h"

#include "host/supervise.h"

namespace {

vdesk::host::HostTimings shrunk_timings() {
  using namespace std::chrono_literals;
  vdesk::host::HostTimings timings;
  timings.gate_probe_interval = 100ms;
  // The extra times leave a loaded two-core runner room to start a connector;
  // they cost only the tests whose gate fails on purpose.
  timings.ordered_gate_hold = 1000ms;
  timings.ordered_gate_extra = 12000ms;
  // A test whose fault is a gate that runs to its end makes that end far off.
  if (const auto extra = vdesk::platform::get_env("VDESK_SHRUNK_ORDERED_GATE_EXTRA_MS"))
    timings.ordered_gate_extra = std::chrono::milliseconds(std::stoll(*extra));
  timings.pending_gate_hold = 1000ms;
  timings.pending_gate_extra = 12000ms;
  timings.package_gate_hold = 500ms;
  timings.package_gate_extra = 10000ms;
  timings.replace_budget = 3000ms;
  timings.turn_wait = 500ms;
  timings.restart_pause = 500ms;
  // A candidate's queries are not what these tests judge: room for a
  // connector that a loaded machine starts slowly.
  timings.version_limit = 60s;
  timings.inspect_limit = 60s;
  return timings;
}

}  // namespace

// Takes only "supervise-daemon", as the entry runs it.
int main(int argc, char** argv) {
  using namespace vdesk;
  platform::init_process(argc, argv);
  const auto args = platform::process_arguments();
  if (!args || args->size() != 2 || (*args)[1] != "supervise-daemon") {
    platform::write_stderr("usage: varnimoth-desktop-shrunk supervise-daemon\n");
    return 2;
  }
  if (!host::exit_if_quit_marker()) {
    auto setup = host::installed_host_setup();
    if (!setup) fail_and_exit("supervise-daemon", setup.error());
    setup->timings = shrunk_timings();
    if (auto r = host::supervise_daemon(*setup); !r) fail_and_exit("supervise-daemon", r.error());
  }
  std::string requests = "keep-awake requests:";
  for (auto flags : platform::keep_awake_requests()) {
    char text[16];
    std::snprintf(text, sizeof text, " %08x", static_cast<unsigned>(flags));
    requests += text;
  }
  platform::write_stderr(requests + "\n");
  return 0;
}
