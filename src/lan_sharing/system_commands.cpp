/*
 * Runs LAN sharing's system programs and turns their captured runs into text results. run_program
 * resolves and starts the executable; checked_output maps any run to trimmed standard output on
 * exit code 0, or else to an error text. The two run_program_checked overloads chain these, one
 * through a given ProgramRunner and one through run_program.
 */
#include "lan_sharing/system_commands.h"

#include "common/text.h"
#include "platform/system.h"

namespace vdesk::lan {

std::expected<ProgramOutput, std::string> run_program(const std::string& program,
                                                      const std::vector<std::string>& args) {
  const auto path = platform::system_program(program + ".exe");
  // Not finding the program and failing to start it share one message prefix and differ only in
  // the system's text.
  if (!path) return std::unexpected("执行 " + program + " 失败：" + path.error());
  auto run = platform::run_captured(*path, args);
  if (!run) return std::unexpected("执行 " + program + " 失败：" + run.error());
  return run;
}

std::expected<std::string, std::string> checked_output(std::string_view program,
                                                       const std::expected<ProgramOutput, std::string>& run) {
  if (!run) return std::unexpected(run.error());
  // Output is decoded lossily as UTF-8 before trimming, so invalid bytes never fail the call.
  if (run->exit_code == 0) return std::string(trim_unicode(utf8_lossy(run->output)));
  std::string err(trim_unicode(utf8_lossy(run->error)));
  // The program's own standard error wins over the exit code; only a failure with empty standard
  // error gets the generic exit-code text.
  if (!err.empty()) return std::unexpected(std::move(err));
  return std::unexpected(std::string(program) + " 退出码 " + platform::exit_status_text(run->exit_code));
}

std::expected<std::string, std::string> run_program_checked(const ProgramRunner& runner, const std::string& program,
                                                            const std::vector<std::string>& args) {
  return checked_output(program, runner(program, args));
}

std::expected<std::string, std::string> run_program_checked(const std::string& program,
                                                            const std::vector<std::string>& args) {
  return checked_output(program, run_program(program, args));
}

}  // namespace vdesk::lan
