// Roles whose bodies are not in this build yet. Each says so and fails.
#include <cstdlib>

#include "platform/system.h"
#include "roles.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/asset_table.h"

namespace vdesk {
namespace {
[[noreturn]] void not_built(const char* role) {
  platform::write_stderr(std::string("Varnimoth desktop: ") + role + " is not built into this version\n");
  std::exit(1);
}
}  // namespace

// The context (with the embedded web UI) is built as the shell will need it;
// the shell itself is not here yet.
void run_gui(bool) {
  const auto assets = varnimoth::app_context::embedded_asset_descriptor();
  const auto context = varnimoth::app_context::create_app_context_or_exit(assets);
  (void)context;
  not_built("the window shell");
}

namespace host {
bool exit_if_quit_marker() { return false; }
std::expected<void, std::string> supervise_daemon() {
  return std::unexpected(std::string("supervise-daemon is not built into this version"));
}
std::expected<void, std::string> hold_worker(const std::vector<std::string>&) {
  return std::unexpected(std::string("hold-worker is not built into this version"));
}
}  // namespace host

namespace lan {
void sharing_command(const cli::SharingAction&, const std::optional<std::filesystem::path>&,
                     const std::vector<std::string>&) {
  not_built("sharing");
}
}  // namespace lan

namespace installer_hooks {
void after_install_hook(const std::string&) {}
void after_update_hook(const std::string&) {}
void before_uninstall_hook(const std::string&) {}
}  // namespace installer_hooks

}  // namespace vdesk
