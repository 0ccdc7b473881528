// What differs between the platforms in the fake wsl.exe.
#pragma once
#include <string>
#include <vector>

namespace fake_wsl {
// Standard streams in binary mode.
void prepare_streams();
// The arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Replaces this process with `command` (program first), with HOME set to
// `home` and FAKE_WSL_USER to `user`; returns only when that is impossible here.
void exec_in_sandbox(const std::vector<std::string>& command, const std::string& home, const std::string& user);
}  // namespace fake_wsl
