// Ending the installation's running program before its files are changed:
// the window, the resident host and every other process started from a copy.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vdesk::update {

struct ProgramEndTimings {
  std::chrono::milliseconds asked{std::chrono::seconds(20)};       // to end by itself once asked
  std::chrono::milliseconds terminated{std::chrono::seconds(10)};  // to be gone once ended by force
};

// Ends every process that runs a program from `places`: the installation's
// copy folders and its updater, never the whole installation folder, which
// may hold other programs (the calling process excepted). When one runs, the
// user's quit marker is written, so that the resident host ends at its next
// turn and is not started again; each process is asked to exit (the window
// ends its loop) and waited for up to `asked`; what still runs then is ended
// by force and waited for up to `terminated`. Each step is reported to `log`.
// The ids still running at the end: empty once none runs.
std::vector<std::uint32_t> end_programs_running_from(const std::vector<std::filesystem::path>& places,
                                                     const ProgramEndTimings& timings,
                                                     const std::function<void(const std::string&)>& log);

// Ends the one process `pid` as above (asked, then by force) without the
// quit marker: the program that waits to be updated is started again
// afterwards and its host goes on. True once it has ended.
bool end_program(std::uint32_t pid, const ProgramEndTimings& timings,
                 const std::function<void(const std::string&)>& log);

}  // namespace vdesk::update
