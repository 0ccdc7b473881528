/*
 * Ends processes before installation files change. end_programs_running_from writes the quit
 * marker, asks each found process to exit and waits, then forces whatever is left and waits again,
 * logging each step. end_program runs the same ask-then-force sequence for one pid, without the
 * marker. wait_for_end polls the given pids every 50 ms until they are gone or the limit passes.
 */
#include "update/program_end.h"

#include <algorithm>
#include <thread>

#include "desktop/paths.h"
#include "platform/files.h"
#include "platform/pid_alive.h"
#include "platform/running_programs.h"
#include "platform/system.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;

// Joins ids with ", ": {12, 40} gives "12, 40", and an empty list gives "".
std::string ids_text(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (const auto pid : pids) out += (out.empty() ? "" : ", ") + std::to_string(pid);
  return out;
}

// The ones of `pids` still running once `limit` has passed or all have ended.
std::vector<std::uint32_t> wait_for_end(std::vector<std::uint32_t> pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Ended pids are dropped before the deadline is checked, so a zero limit still removes
    // finished ones once and returns at once.
    std::erase_if(pids, [](std::uint32_t pid) { return !platform::pid_alive(pid, platform::Unopenable::gone); });
    if (pids.empty() || std::chrono::steady_clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The host checks the marker at each turn; the window removes it when the
// user starts it again. Only where the install root exists: nothing of this
// deployment ran otherwise.
void write_quit_marker(const std::function<void(const std::string&)>& log) {
  // Nothing is written when no deployment resolves or the marker's folder is missing; the folder
  // is never created here.
  if (!desktop::resolve_deployment()) return;
  const auto marker = desktop::quit_marker_path();
  std::error_code ec;
  if (!fs::is_directory(marker.parent_path(), ec)) return;
  if (const auto err = platform::write_file(marker, "quit\n"))
    log("write quit marker " + platform::path_to_utf8(marker) + " failed: " + platform::error_text(err));
}

}  // namespace

std::vector<std::uint32_t> end_programs_running_from(const std::vector<fs::path>& places,
                                                     const ProgramEndTimings& timings,
                                                     const std::function<void(const std::string&)>& log) {
  auto running = platform::processes_running_from(places);
  if (running.empty()) return running;
  log("ending the running program: pid " + ids_text(running));
  write_quit_marker(log);
  for (const auto pid : running) platform::ask_process_to_exit(pid);
  running = wait_for_end(std::move(running), timings.asked);
  // A program started meanwhile (the host by its task) is ended with the rest.
  for (const auto pid : platform::processes_running_from(places))
    if (std::find(running.begin(), running.end(), pid) == running.end()) running.push_back(pid);
  // Everything ended within the asked wait, so there is no forced end and no further log line.
  if (running.empty()) return running;
  log("did not end when asked, ended by force: pid " + ids_text(running));
  // A failed terminate is only logged. The pid stays in the list, and the following wait decides
  // whether it is reported as still running.
  for (const auto pid : running)
    if (const auto err = platform::terminate_pid(pid))
      log("end pid " + std::to_string(pid) + " failed: " + platform::error_text(err));
  running = wait_for_end(std::move(running), timings.terminated);
  if (!running.empty()) log("still running: pid " + ids_text(running));
  return running;
}

bool end_program(std::uint32_t pid, const ProgramEndTimings& timings,
                 const std::function<void(const std::string&)>& log) {
  log("asking the program to end: pid " + std::to_string(pid));
  platform::ask_process_to_exit(pid);
  // The pid is passed as a one-element list, and an empty result means it has ended.
  if (wait_for_end({pid}, timings.asked).empty()) return true;
  log("did not end when asked, ended by force: pid " + std::to_string(pid));
  if (const auto err = platform::terminate_pid(pid))
    log("end pid " + std::to_string(pid) + " failed: " + platform::error_text(err));
  if (wait_for_end({pid}, timings.terminated).empty()) return true;
  log("still running: pid " + std::to_string(pid));
  return false;
}

}  // namespace vdesk::update
