/*
 * Runs the connector's short queries as child processes under a deadline and turns every failure
 * into one text. run_with_timeout passes the program, arguments and timings to the platform's
 * deadline runner. That runner ties the child to this process. The function maps start, wait and
 * time-out failures to messages that name the program. daemon_version and daemon_inspect build on
 * it: each refuses a nonzero exit code, then trims the version output or parses the inspect JSON.
 */
#include "host/child_commands.h"
#include "connector/report_text.h"

#include <cstdint>

#include "common/text.h"
#include "host/host_paths.h"
#include "platform/files.h"

namespace vdesk::host {

std::expected<CommandOutput, std::string> run_with_timeout(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments,
                                                           std::chrono::seconds timeout,
                                                           const CommandTimings& timings) {
  platform::CaptureOptions options;
  options.timeout = timeout;
  options.poll_interval = timings.poll_interval;
  options.reader_grace = timings.reader_grace;
  // A host that dies takes its queries with it: a leftover candidate would
  // keep its file busy for the next start.
  options.tie = platform::ChildTie::EndsWithParent;
  auto out = platform::run_with_deadline(program, arguments, options);
  // A finished run is returned whatever its exit code; judging the code is left to the callers.
  if (out) return std::move(*out);
  const std::string name = platform::path_text(program);
  switch (out.error().kind) {
    case platform::CaptureFailure::Kind::Start:
      return std::unexpected("run " + name + " failed: " + out.error().system_text);
    case platform::CaptureFailure::Kind::Wait:
      return std::unexpected("wait " + name + " failed: " + out.error().system_text);
    case platform::CaptureFailure::Kind::TimedOut:
      // A time-out leaves the switch and takes the shared message below.
      break;
  }
  // With kVersionTimeout the text ends "timed out after 5s"; the count is whole seconds, as the
  // parameter type is std::chrono::seconds.
  return std::unexpected(name + " timed out after " + std::to_string(timeout.count()) + "s");
}

std::expected<std::string, std::string> daemon_version(const std::filesystem::path& executable,
                                                       std::chrono::seconds timeout, const CommandTimings& timings) {
  auto out = run_with_timeout(executable, {"--version"}, timeout, timings);
  // The error already names the program and the kind of failure, so it is passed on unchanged.
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0)
    return std::unexpected(platform::path_text(executable) + " --version exited " +
                           connector::exit_code_text(out->exit_code));
  // The bytes as written: a log shows invalid UTF-8 as it shows it anywhere.
  return std::string(trim_unicode(out->output));
}

std::expected<varnimoth::protocol::InspectResult, std::string> daemon_inspect(const std::filesystem::path& executable,
                                                                              const std::filesystem::path& data_root,
                                                                              const std::filesystem::path& install_root,
                                                                              const std::filesystem::path& desktop_exe,
                                                                              std::chrono::seconds timeout,
                                                                              const CommandTimings& timings) {
  // Each flag is followed by its value as path text, and "--json" asks for the output that
  // parse_inspect_result reads below.
  const std::vector<std::string> args = {"daemon",
                                         "inspect",
                                         "--data-root",
                                         platform::path_text(data_root),
                                         "--install-root",
                                         platform::path_text(install_root),
                                         "--desktop-executable",
                                         platform::path_text(desktop_exe),
                                         "--json"};
  auto out = run_with_timeout(executable, args, timeout, timings);
  // The prefix names the subcommand, so a start, wait or time-out failure of inspect can be told
  // apart from one of --version.
  if (!out) return std::unexpected("run " + platform::path_text(executable) + " daemon inspect failed: " + out.error());
  // A nonzero exit is refused even when its output might parse; exit_code_text formats the code
  // for the message.
  if (out->exit_code != 0)
    return std::unexpected(platform::path_text(executable) + " daemon inspect exited " +
                           connector::exit_code_text(out->exit_code));
  auto parsed = varnimoth::protocol::parse_inspect_result(out->output);
  // Only the parser's message is kept from its error.
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

}  // namespace vdesk::host
