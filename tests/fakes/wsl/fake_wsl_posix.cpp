/*
 * The POSIX half of the fake wsl.exe: streams stay as they are, arguments pass through unchanged,
 * and a run rule becomes the command itself.
 */
#include <unistd.h>

#include <cstdlib>

#include "fake_wsl.h"

namespace fake_wsl {
void prepare_streams() {}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

void exec_in_sandbox(const std::vector<std::string>& command, const std::string& home, const std::string& user) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("FAKE_WSL_USER", user.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  // The null entry ends the list execvp reads; execvp returns only on failure, and main then exits
  // 127.
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
}
}  // namespace fake_wsl
