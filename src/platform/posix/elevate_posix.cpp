// Stand-in for the elevation prompt: there is none, so the program is simply
// started as a child with the same rights.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/elevate.h"
#include "platform/posix/process_posix.h"
#include "platform/system.h"

extern char** environ;

namespace vdesk::platform {
namespace {

// Set for a program started through the stand-in's "elevation".
constexpr const char* kStandInElevated = "VARNIMOTH_STANDIN_ELEVATED";

class PosixElevatedProcess final : public ElevatedProcess {
 public:
  explicit PosixElevatedProcess(pid_t pid) : child_(pid) {}
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override { return child_.wait(timeout); }

 private:
  posix::PolledChild child_;
};

}  // namespace

std::expected<std::unique_ptr<ElevatedProcess>, std::string> elevate_detail::start_elevated_process(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& working_folder, const std::string& label) {
  // The child counts as elevated (see system_is_elevated): without that a
  // program that relaunches itself when not elevated would do so forever.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kStandInElevated) + "=1");
  const auto pid =
      posix::start(executable, arguments, {.working_folder = working_folder, .environment = std::move(environment)});
  if (!pid) return std::unexpected("启动管理员" + label + "失败（errno " + std::to_string(pid.error().error) + "）");
  return std::make_unique<PosixElevatedProcess>(*pid);
}

bool elevate_detail::system_is_elevated() {
  const char* marker = std::getenv(kStandInElevated);
  return geteuid() == 0 || (marker && std::string_view(marker) == "1");
}

// Stand-in: the elevated process is the administrator; no filtered tokens.
AdministratorsToken administrators_token() { return {elevate_detail::system_is_elevated(), false}; }

}  // namespace vdesk::platform
