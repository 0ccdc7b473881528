/*
 * Gets LAN sharing actions run with administrator rights. From the command line,
 * run_sharing_action performs the action in place when already elevated. Otherwise
 * relaunch_elevated starts this executable elevated with the same arguments, minus any result-file
 * option, and relays the child's exit code and texts. The window and uninstall paths use
 * run_sharing_elevated instead: it prefixes "sharing", waits up to 120 s, and on success reads a
 * fresh status in this process. purge_sharing_elevated runs "purge --deployment <code>" that way
 * and keeps only success or the error text.
 */
#include "lan_sharing/sharing_elevated.h"

#include <chrono>

#include "common/text.h"
#include "lan_sharing/sharing_actions.h"
#include "platform/system.h"

namespace vdesk::lan {
namespace {

using namespace std::chrono_literals;

// The command-line relaunch waits 180 s for the child's result and the window's run waits 120 s.
// Both are converted to milliseconds for the request.
constexpr auto kCommandLineResultWait = 180s;
constexpr auto kWindowResultWait = 120s;

// The system's own "no such file" text, used when this executable's path is unknown.
std::string missing_exe_text() {
  return platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args) {
  std::vector<std::string> out;
  // Index 0 is the program path and is skipped.
  for (std::size_t i = 1; i < process_args.size(); ++i) {
    const auto& a = process_args[i];
    if (a == "--result-file") {
      // The value is skipped too. For example, {exe, sharing, enable, --result-file, f.json,
      // --port, 5} gives {sharing, enable, --port, 5}. A trailing --result-file with no value
      // simply ends the loop.
      ++i;  // and its value
      continue;
    }
    if (a.starts_with("--result-file=")) continue;
    out.push_back(a);
  }
  return out;
}

ProcessEnding relaunch_elevated(const SharingSystem& system, const std::vector<std::string>& process_args,
                                const platform::ElevatedRunner& runner) {
  const auto exe = system.own_exe();
  // Without an executable path nothing is run: exit 1, with the failure on the error stream.
  if (!exe) return {1, "", "找不到自身可执行文件：" + missing_exe_text() + "\n"};
  platform::ElevatedRequest request{*exe, relaunch_arguments(process_args), std::nullopt,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kCommandLineResultWait),
                                    kSharingLabel};
  const auto result = platform::run_elevated(request, runner);
  // A failure to run the child or collect its result becomes exit 1 with that text on the error
  // stream.
  if (!result) return {1, "", result.error() + "\n"};
  return {result->exit_code, result->stdout_text, result->stderr_text};
}

ProcessEnding run_sharing_action(const SharingSystem& system, const SharingAction& action,
                                 const std::optional<std::filesystem::path>& result_file,
                                 const std::vector<std::string>& process_args, const platform::ElevatedRunner& runner) {
  // When elevated, the action runs here with the given result file. execute_sharing_action writes
  // to standard error itself, so both returned texts stay empty.
  if (platform::is_elevated()) return {execute_sharing_action(system, action, result_file), "", ""};
  return relaunch_elevated(system, process_args, runner);
}

std::expected<SharingStatus, std::string> run_sharing_elevated(const std::vector<std::string>& args,
                                                               const SharingSystem& system,
                                                               const platform::ElevatedRunner& runner) {
  const auto exe = system.own_exe();
  if (!exe) return std::unexpected(missing_exe_text());
  std::vector<std::string> arguments{"sharing"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  platform::ElevatedRequest request{*exe, std::move(arguments), std::nullopt,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kWindowResultWait),
                                    kSharingLabel};
  const auto result = platform::run_elevated(request, runner);
  if (!result) return std::unexpected(result.error());
  // Exit 0 means success. The status is then read in this process rather than taken from the
  // child.
  if (result->exit_code == 0) return sharing_status(system);
  // On failure the child's trimmed error text is used; only when it is empty does a text with the
  // exit code take its place.
  const std::string err(trim_unicode(result->stderr_text));
  if (!err.empty()) return std::unexpected(err);
  return std::unexpected("管理员操作失败（exit " + std::to_string(result->exit_code) + "）");
}

std::expected<SharingStatus, std::string> run_sharing_elevated(const std::vector<std::string>& args) {
  return run_sharing_elevated(args, default_sharing_system(), platform::ElevatedRunner{});
}

std::expected<void, std::string> purge_sharing_elevated(const SharingSystem& system,
                                                        const platform::ElevatedRunner& runner) {
  // On success the returned status is dropped.
  const auto status = run_sharing_elevated({"purge", "--deployment", system.deployment()}, system, runner);
  if (!status) return std::unexpected(status.error());
  return {};
}

std::expected<void, std::string> purge_sharing_elevated() {
  return purge_sharing_elevated(default_sharing_system(), platform::ElevatedRunner{});
}

}  // namespace vdesk::lan
