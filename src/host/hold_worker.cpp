// hold-worker: one worker tree held in a kill-on-close job until the worker ends.
#include <chrono>

#include "desktop/paths.h"
#include "host/supervise.h"
#include "host/worker.h"

namespace vdesk::host {

namespace {
constexpr std::string_view kConnectorName = "varnimoth.exe";
}  // namespace

std::expected<void, std::string> hold_worker(const std::vector<std::string>& argv) {
  if (exit_if_quit_marker()) return {};

  // The program is always the installed connector: a first argument naming it
  // is dropped, anything else is passed on as an argument, never run.
  std::vector<std::string> arguments = argv;
  if (!arguments.empty() && arguments.front().ends_with(kConnectorName)) arguments.erase(arguments.begin());
  if (arguments.empty()) return std::unexpected(std::string("worker arguments are empty"));

  auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  const auto root = desktop::install_root(*code);
  auto held =
      spawn_in_job(desktop::installed_daemon_exe(), arguments, desktop::logs_folder(root) / "daemon.log", root, true);
  if (!held) return std::unexpected(held.error());

  std::optional<std::uint32_t> exit_code;
  while (!exit_code) exit_code = (*held)->wait(std::chrono::hours(24));  // no time limit
  held->reset();  // closing the job ends whatever the worker left behind
  if (*exit_code == 0) return {};
  return std::unexpected("owned child exited with code " + std::to_string(*exit_code));
}

}  // namespace vdesk::host
