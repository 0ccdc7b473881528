// Stands in for a host that holds a connector: starts "PROGRAM daemon run" in
// a kill-on-close job (as start_worker does) and sleeps until it is killed.
// Usage: fake_job_host PROGRAM LOG
#include <thread>

#include "fakes/fake_support.h"
#include "windows_desktop/worker.h"

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  if (args.size() != 2) return 2;
  vdesk::host::WorkerSlot slot{nullptr, vdesk::fakes::from_utf8(args[0]), vdesk::fakes::from_utf8(args[1])};
  if (auto started = vdesk::host::start_worker(slot); !started) {
    vdesk::platform::write_stderr(started.error() + "\n");
    return 1;
  }
  vdesk::platform::write_stdout(std::to_string(slot.held->pid()) + "\n");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
