#include "lan_sharing/system_commands.h"

#include <cstdio>
#include <system_error>

#include "common/text.h"
#include "platform/system.h"

namespace vdesk::lan {

std::expected<ProgramOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args) {
  const auto path = platform::system_program_path(program);
  if (!path)
    return std::unexpected("执行 " + program + " 失败：" +
                           platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto run = platform::run_captured(*path, args);
  if (!run) return std::unexpected("执行 " + program + " 失败：" + run.error());
  return run;
}

std::string exit_code_text(std::uint32_t code) {
  if (code < 0x80000000u) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string("exit code: 0x") + hex;
}

std::expected<std::string, std::string> checked_output(std::string_view program,
                                                       const std::expected<ProgramOutput, std::string>& run) {
  if (!run) return std::unexpected(run.error());
  if (run->exit_code == 0) return std::string(trim_unicode(utf8_lossy(run->stdout_bytes)));
  std::string err(trim_unicode(utf8_lossy(run->stderr_bytes)));
  if (!err.empty()) return std::unexpected(std::move(err));
  return std::unexpected(std::string(program) + " 退出码 " + exit_code_text(run->exit_code));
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
