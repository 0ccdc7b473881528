// Running a program with administrator rights and reading its result back
// from a JSON result file whose path is appended as `--result-file PATH`.
// Windows starts it through the elevation prompt; the POSIX stand-in starts
// it directly.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdesk::platform {

// The result record: JSON keys `exitCode`, `stdout`, `stderr`.
struct ElevatedOutput {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const ElevatedOutput&) const = default;
};

struct ElevatedRequest {
  std::filesystem::path executable;
  std::vector<std::string> arguments;                   // without --result-file
  std::optional<std::filesystem::path> working_folder;  // none: the caller's current folder
  std::chrono::milliseconds result_timeout{0};          // longest wait once the process has started
  std::string label;                                    // action noun put into every message, e.g. "安装"
};

// A started elevated process. Destroying it closes the handle; the process
// itself keeps running.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits up to `timeout` for the end: the exit code (0 when the system cannot
  // tell), the same on every later call, or nullopt when the process has not
  // ended (time-out, failed wait); a later call may still see the end.
  virtual std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) = 0;
};

struct StartedElevated {
  std::unique_ptr<ElevatedProcess> process;
  std::filesystem::path result_path;
};

using ElevatedStarter = std::function<std::expected<StartedElevated, std::string>(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& working_folder, const std::string& label)>;

struct ElevatedTimings {
  // How long the user may take to answer the elevation prompt.
  std::chrono::milliseconds start_wait{std::chrono::seconds(180)};
};

// What run_elevated is made of; tests replace both.
struct ElevatedRunner {
  ElevatedStarter start;  // empty: start_elevated
  ElevatedTimings timings;
};

// Starts the request on its own detached thread and waits for the start (at
// most timings.start_wait) and then for the result (at most
// request.result_timeout). The output's exit code may still be non-zero.
std::expected<ElevatedOutput, std::string> run_elevated(const ElevatedRequest& request);
std::expected<ElevatedOutput, std::string> run_elevated(const ElevatedRequest& request, const ElevatedRunner& runner);

// Starts `executable` elevated with `arguments` + "--result-file" + a fresh
// result path. Blocks while the elevation prompt is shown.
std::expected<StartedElevated, std::string> start_elevated(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::optional<std::filesystem::path>& working_folder,
                                                           const std::string& label);

// Waits for the process, then reads, parses and removes its result file.
// The handle is always closed.
std::expected<ElevatedOutput, std::string> wait_elevated_result(std::unique_ptr<ElevatedProcess> process,
                                                                const std::filesystem::path& result_path,
                                                                std::chrono::milliseconds timeout,
                                                                std::string_view label);

// A result file's bytes: an object (`exitCode` required, `stdout`/`stderr`
// optional strings, other keys skipped) or an array of one to three elements
// in that order. On failure the JSON reader's text, never the input.
std::expected<ElevatedOutput, std::string> read_elevated_output(std::string_view bytes);

// One argument quoted for a Windows command line.
std::string quote_windows_arg(std::string_view arg);

// Whether this process runs elevated. Tests may replace the answer with
// set_elevation_source; an empty function restores the system's answer.
bool is_elevated();
void set_elevation_source(std::function<bool()> source);

// What this process's token says about the local Administrators group:
// membership as the check of the current token reports it (nullopt when the
// check fails), and whether the token is a UAC-filtered (limited) one whose
// linked token is elevated, which is how an administrator normally runs.
struct AdministratorsToken {
  std::optional<bool> member;
  bool filtered_administrator = false;
};
AdministratorsToken administrators_token();

// The text for a failed elevated run: trimmed stderr, else trimmed stdout,
// else label + "（exit " + code + "）".
std::string elevated_error_text(const ElevatedOutput& output, std::string_view label);

// What each backend provides.
namespace elevate_detail {
// Starts `executable` elevated with `arguments` as they are (the result file
// already named in them); the failure's text uses `label`.
std::expected<std::unique_ptr<ElevatedProcess>, std::string> start_elevated_process(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& working_folder, const std::string& label);
// The system's own answer for is_elevated.
bool system_is_elevated();
}  // namespace elevate_detail

}  // namespace vdesk::platform
