/*
 * Adapts the POSIX start to the platform-wide StartedProcess interface. start_process and
 * start_bounded_run each call posix::start with their own group choice, and handle_of turns the
 * result into either a PosixStartedProcess or an error text. The handle owns a PolledChild, so
 * wait and terminate reap through it. Dropping the handle before the child is reaped hands the
 * child to the background reaper.
 */
#include <signal.h>

#include "platform/posix/process_posix.h"
#include "platform/process_start.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

class PosixStartedProcess final : public StartedProcess {
 public:
  explicit PosixStartedProcess(pid_t pid) : child_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override { return child_.wait(timeout); }
  // A zero-timeout wait first reaps the child if it has ended and then returns. SIGKILL then goes
  // to the group whose id is the child's pid and also to the child itself, so the child is reached
  // even when the group call finds no group.
  void terminate() override {
    // Not yet reaped, so the id cannot name another process.
    if (child_.wait(std::chrono::milliseconds(0))) return;
    ::kill(-child_.pid(), SIGKILL);
    ::kill(child_.pid(), SIGKILL);
  }

 private:
  posix::PolledChild child_;
};

std::expected<std::unique_ptr<StartedProcess>, std::string> handle_of(const std::filesystem::path& program,
                                                                      std::expected<pid_t, posix::StartFailure> pid) {
  if (!pid) {
    // Only the error number becomes text here; the step name carried in StartFailure is not part
    // of the message.
    return std::unexpected("start " + program.string() +
                           " failed: " + os_error_text(static_cast<std::uint32_t>(pid.error().error)));
  }
  return std::make_unique<PosixStartedProcess>(*pid);
}

}  // namespace

std::expected<std::unique_ptr<StartedProcess>, std::string> start_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::filesystem::path& working_folder) {
  return handle_of(program,
                   posix::start(program, arguments,
                                {.working_folder = working_folder, .group = posix::StartOptions::Group::OwnSession}));
}

std::expected<std::unique_ptr<StartedProcess>, std::string> start_bounded_run(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // A group of its own, not a session: it keeps the terminal the caller has.
  return handle_of(program, posix::start(program, arguments, {.group = posix::StartOptions::Group::Own}));
}

}  // namespace vdesk::platform
