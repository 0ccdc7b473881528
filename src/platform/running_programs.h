// The processes that run a program from a given folder, and ending them: an
// uninstall ends the installation's running program before it removes its
// files (a running program keeps its file on Windows).
#pragma once
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vdesk::platform {

// Every process of this user whose executable file is one of `places` or lies
// inside one of them, at any depth; this process left out. File names compare
// as the system's file names do (without regard to case on Windows).
std::vector<std::uint32_t> processes_running_from(const std::vector<std::filesystem::path>& places);

// Asks the process to end the way it ends by itself. POSIX: SIGTERM. Windows:
// WM_QUIT to each of its threads, which ends a window's message loop; a
// process without one does not notice. Nothing when it has ended already.
void ask_process_to_exit(std::uint32_t pid);

// Ends the process at once; success when it has ended already.
std::error_code terminate_pid(std::uint32_t pid);

}  // namespace vdesk::platform
