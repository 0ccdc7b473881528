// Where the system programs (schtasks, reg.exe, netsh, ...) are started from.
// Windows: the system folder, by absolute path, never a search that could
// pick up a file from the program's own or the current folder. POSIX
// stand-in: the first absolute PATH folder holding the name, so tests put
// fakes first on PATH.
#pragma once
#include <filesystem>
#include <string_view>

namespace vdesk::platform {

// `name` without or with ".exe". When nothing is found the bare name comes
// back, and starting it fails with the system's not-found text.
std::filesystem::path system_program(std::string_view name);

}  // namespace vdesk::platform
