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

// Ends every process that runs a program from `installation` (the calling
// process excepted). The user's quit marker is written first, so that the
// resident host ends at its next turn and is not started again; each process
// is asked to exit (the window ends its loop) and waited for up to `asked`;
// what still runs then is ended by force and waited for up to `terminated`.
// Each step is reported to `log`. The ids still running at the end: empty
// once nothing of the installation runs.
std::vector<std::uint32_t> end_installation_programs(const std::filesystem::path& installation,
                                                     const ProgramEndTimings& timings,
                                                     const std::function<void(const std::string&)>& log);

}  // namespace vdesk::update
