// Stands in for a host at one of its waits, then sleeps until it is killed.
// Usage: fake_job_host PROGRAM LOG      "PROGRAM daemon run" in a kill-on-close
//                                        job, as start_worker does; prints its pid
//        fake_job_host version PROGRAM  "PROGRAM --version", as a candidate is asked
//        fake_job_host register-task    one schtasks /Create
#include <thread>

#include "connector/tasks.h"
#include "fakes/fake_support.h"
#include "host/child_commands.h"
#include "host/worker.h"

namespace {

[[noreturn]] void sleep_until_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vdesk::fakes::arguments(argc, argv);
  if (args.size() == 2 && args[0] == "version") {
    (void)vdesk::host::daemon_version(vdesk::fakes::from_utf8(args[1]));
    sleep_until_killed();
  }
  if (args.size() == 1 && args[0] == "register-task") {
    (void)vdesk::connector::register_task_xml("Varnimoth Daemon test", "<Task/>");
    sleep_until_killed();
  }
  if (args.size() != 2) return 2;
  vdesk::host::WorkerSlot slot{nullptr, vdesk::fakes::from_utf8(args[0]), vdesk::fakes::from_utf8(args[1])};
  if (auto started = vdesk::host::start_worker(slot); !started) {
    vdesk::platform::write_stderr(started.error() + "\n");
    return 1;
  }
  vdesk::platform::write_stdout(std::to_string(slot.held->pid()) + "\n");
  sleep_until_killed();
}
