/*
 * Places the packaged connector under the deployment's install root and writes or deletes the
 * per-deployment autostart value under the Run key by running reg.exe with the standard handles
 * inherited. seed_daemon resolves the deployment and creates the root. It copies the connector
 * only when none is there, then writes the deployment marker. Registration goes through
 * autostart_registration, which builds the reg.exe command line so a caller can run it here or its
 * own way. Both ways skip silently when the deployment or reg.exe cannot be found.
 */
#include "connector/install_steps.h"

#include "connector/tasks.h"
#include "desktop/paths.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::connector {
namespace {

std::expected<std::filesystem::path, std::string> reg_exe() { return platform::system_program("reg.exe"); }

}  // namespace

void run_and_wait(const std::expected<std::filesystem::path, std::string>& program,
                  const std::vector<std::string>& arguments) {
  // A program that was not found is skipped, and run_inherited's result is discarded, so a failed
  // start and any exit code look the same to the caller.
  if (program) (void)platform::run_inherited(*program, arguments);
}

std::string autostart_value_name(std::string_view deployment) { return "Varnimoth " + std::string(deployment); }

std::string autostart_data(const std::filesystem::path& desktop_exe) {
  return "\"" + platform::path_text(desktop_exe) + "\" --autostart";
}

std::vector<std::string> reg_add_arguments(std::string_view deployment, std::string_view data) {
  // "/f" overwrites an existing value without a prompt, so registering again for a new executable
  // path replaces the data in place.
  return {"add", std::string(kRunKey), "/v", autostart_value_name(deployment), "/t", "REG_SZ",
          "/d",  std::string(data),    "/f"};
}

void delete_autostart(std::string_view deployment) {
  run_and_wait(reg_exe(), {"delete", std::string(kRunKey), "/v", autostart_value_name(deployment), "/f"});
}

std::expected<void, std::string> seed_daemon() {
  const auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  const auto root = desktop::install_root(*code);
  if (const auto e = platform::make_directories(root))
    return std::unexpected("create " + platform::path_text(root) + " failed: " + platform::error_text(e));

  // An installed connector is never replaced here.
  const auto installed = root / "varnimoth.exe";
  if (!platform::is_existing_file(installed)) {
    const auto packaged = packaged_daemon_path();
    if (!platform::is_existing_file(packaged))
      return std::unexpected("daemon seed is missing: " + platform::path_text(packaged));
    // A copy under a name of its own first, so a concurrent seed never sees
    // half a connector; the last rename wins.
    if (auto placed = platform::atomic_copy(packaged, installed); !placed) return std::unexpected(placed.error());
  }
  // The marker is rewritten on every seed, even when the connector was already installed, so it
  // always names the deployment that resolved on the latest seed.
  if (const auto e = platform::write_file(root / "deployment", *code))
    return std::unexpected("write marker failed: " + platform::error_text(e));
  return {};
}

void register_autostart() {
  const auto exe = platform::current_exe_path();
  if (!exe) return;
  register_autostart_for(*exe);
}

std::optional<ProgramRun> autostart_registration(const std::filesystem::path& desktop_exe) {
  const std::string data = autostart_data(desktop_exe);
  const auto code = desktop::resolve_deployment();
  // Without a deployment there is no value name to write, so the reason is printed and
  // registration is skipped rather than failed.
  if (!code) {
    platform::print_line(code.error() + "; 跳过开机自启注册");
    return std::nullopt;
  }
  auto reg = reg_exe();
  if (!reg) return std::nullopt;
  return ProgramRun{std::move(*reg), reg_add_arguments(*code, data)};
}

void register_autostart_for(const std::filesystem::path& desktop_exe) {
  if (const auto run = autostart_registration(desktop_exe)) (void)platform::run_inherited(run->program, run->arguments);
}

}  // namespace vdesk::connector
