/*
 * Drives the connector's scheduled task through schtasks. It can query the task as XML and parse
 * that into a definition, register it from XML by way of a temporary UTF-16LE file, or end it.
 * Captured runs are tied to the host so they end with it. A schtasks that cannot be found or
 * started is an error for queries and registration, but run_schtasks and end_task_and_wait ignore
 * it. end_task_and_wait also polls, on an injectable clock, until the named connector pid is gone
 * or the wait limit passes.
 */
#include "connector/tasks.h"

#include "common/text.h"
#include "connector/report_text.h"
#include "desktop/paths.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/pid_alive.h"
#include "platform/system.h"
#include "varnimoth/protocol/output_text.h"

namespace vdesk::connector {
namespace {

std::expected<std::filesystem::path, std::string> schtasks() { return platform::system_program("schtasks.exe"); }

// schtasks with input empty and both outputs captured, no time limit; it
// ends with the host.
std::expected<platform::CapturedRun, std::string> run_captured_schtasks(const std::vector<std::string>& arguments) {
  auto program = schtasks();
  if (!program) return std::unexpected("schtasks spawn failed: " + program.error());
  auto out = platform::run_captured(*program, arguments, platform::ChildTie::EndsWithParent);
  if (!out) return std::unexpected("schtasks spawn failed: " + out.error());
  return std::move(*out);
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); }

}  // namespace

std::string daemon_task_name(std::string_view deployment) { return "Varnimoth Daemon " + std::string(deployment); }

std::expected<std::optional<std::string>, std::string> query_task_xml(std::string_view name) {
  auto out = run_captured_schtasks({"/Query", "/TN", std::string(name), "/XML"});
  if (!out) return std::unexpected(out.error());
  // Only a failed start is an error; any nonzero exit yields an empty optional rather than an
  // error.
  if (out->exit_code != 0) return std::optional<std::string>();
  return std::optional(std::move(out->output));
}

std::expected<std::optional<varnimoth::protocol::TaskDefinition>, std::string> query_task(std::string_view name) {
  auto xml = query_task_xml(name);
  if (!xml) return std::unexpected(xml.error());
  if (!*xml) return std::optional<varnimoth::protocol::TaskDefinition>();
  return varnimoth::protocol::parse_task_xml(**xml);
}

std::optional<std::string> current_task_run_level(std::string_view name) {
  auto task = query_task(name);
  // Start failures, a missing task and a failed parse all collapse into nullopt here.
  if (!task || !*task) return std::nullopt;
  return (*task)->runLevel;
}

std::filesystem::path task_xml_temp_path() {
  return platform::temp_dir() / platform::path_from_utf8("varnimoth-task-" + platform::unique_suffix() + ".xml");
}

std::string utf16le_with_bom(std::string_view utf8) {
  const std::u16string units = *utf8_to_utf16(utf8_lossy(utf8));
  // Each UTF-16 unit is written low byte first; e.g. 'A' (0x0041) becomes bytes 41 00, and a
  // surrogate pair is two units written the same way.
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + units.size() * 2);
  for (const char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

std::expected<void, std::string> register_task_xml(std::string_view name, std::string_view xml) {
  const auto path = task_xml_temp_path();
  if (auto e = platform::write_file(path, utf16le_with_bom(xml)))
    return std::unexpected("write task xml failed: " + platform::error_text(e));
  auto out = run_captured_schtasks({"/Create", "/TN", std::string(name), "/XML", platform::path_text(path), "/F"});
  // The temporary file is removed before the outcome is checked, so it goes on both success and
  // failure; a removal error is ignored.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!out) return std::unexpected(out.error());
  // Both outputs are trimmed and joined with nothing between them, so whatever schtasks printed on
  // either stream reaches the message.
  if (out->exit_code != 0)
    return std::unexpected("schtasks /Create exited " + exit_code_text(out->exit_code) + ": " +
                           trimmed_text(out->output) + trimmed_text(out->error));
  return {};
}

std::expected<void, std::string> register_task_from_file(std::string_view name, const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes)
    return std::unexpected("read " + platform::path_text(path) + " failed: " + platform::error_text(bytes.error()));
  return register_task_xml(name, varnimoth::protocol::decode_output_text(*bytes));
}

void run_schtasks(const std::vector<std::string>& arguments) {
  if (auto program = schtasks()) (void)platform::run_inherited(*program, arguments, platform::ChildTie::EndsWithParent);
}

void end_task_and_wait(std::string_view name, std::optional<std::uint32_t> connector_pid, const Clock& clock,
                       const EndTaskTimings& timings) {
  run_schtasks({"/End", "/TN", std::string(name)});
  if (!connector_pid) return;
  // The deadline is taken after /End returns, so the whole call can take the time schtasks needs
  // plus the wait limit and up to one poll interval.
  const auto deadline = clock.now() + timings.wait_limit;
  for (;;) {
    // A process this program may not open counts as gone here.
    if (!platform::pid_alive(*connector_pid, platform::Unopenable::gone)) return;
    // The pid is checked before the deadline, so with the defaults it is checked about eleven
    // times, at 0, 200 … 2000 ms, before giving up.
    if (clock.now() >= deadline) return;
    clock.sleep(timings.poll);
  }
}

std::filesystem::path packaged_daemon_path() { return desktop::desktop_exe_dir() / "daemon" / "varnimoth.exe"; }

bool is_highest_run_level(std::string_view text) { return ascii_iequals(text, "highest"); }

}  // namespace vdesk::connector
