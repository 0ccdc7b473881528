// Running the system programs of LAN sharing (netsh, netstat, tasklist, sc).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace vdesk::lan {

using ProgramOutput = platform::CapturedRun;
using ProgramRunner = std::function<std::expected<ProgramOutput, std::string>(const std::string& program,
                                                                              const std::vector<std::string>& args)>;

// The real runner: program + ".exe" from the system folder (PATH on the stand-in);
// a start failure reads "执行 " + program + " 失败：" + the system's text.
std::expected<ProgramOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args);

// Exit code 0: the trimmed standard output. Otherwise the trimmed standard
// error, or program + " 退出码 exit code: " + the code when that is empty.
std::expected<std::string, std::string> checked_output(std::string_view program,
                                                       const std::expected<ProgramOutput, std::string>& run);
std::expected<std::string, std::string> run_program_checked(const ProgramRunner& runner, const std::string& program,
                                                            const std::vector<std::string>& args);
std::expected<std::string, std::string> run_program_checked(const std::string& program,
                                                            const std::vector<std::string>& args);

}  // namespace vdesk::lan
