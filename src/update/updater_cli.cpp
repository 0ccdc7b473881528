// The updater's command line, apart from its work (updater.h).
#include "update/updater_cli.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>

#include "platform/system.h"
#include "update/updater.h"

namespace vdesk::update {

int updater_main(const std::vector<std::string>& args, std::function<void(std::string_view)> step) {
  CLI::App app("Applies, installs and removes Varnimoth desktop copies", "varnimoth-updater");
  app.require_subcommand(1, 1);
  std::uint32_t wait_pid = 0;
  std::string source, version, target, app_id = "com.varnimoth.desktop.prod";
  auto* apply = app.add_subcommand("apply", "Apply the pending update once the given process has ended");
  apply->add_option("--wait", wait_pid, "Process id to wait for")->required();
  auto* install = app.add_subcommand("install", "Install a first copy");
  install->add_option("--source", source, "Folder holding the program and its daemon/")->required();
  install->add_option("--version", version, "Version of that copy")->required();
  install->add_option("--target", target, "Installation folder")->required();
  install->add_option("--app-id", app_id, "Application id");
  auto* uninstall = app.add_subcommand("uninstall", "Remove the installation");
  // CLI11 takes the arguments last one first, without the program's path.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      platform::write_stdout(app.help());
      return 0;
    }
    platform::write_stderr("varnimoth-updater: " + std::string(e.what()) + "\n");
    return 2;
  }
  const auto self = platform::current_exe_path();
  if (!self) {
    platform::write_stderr("varnimoth-updater: own path unknown\n");
    return 1;
  }
  UpdaterContext ctx{self->parent_path(), self->extension()};
  ctx.step = std::move(step);
  if (*apply) return updater_apply(ctx, wait_pid);
  if (*uninstall) {
    // A process's current folder cannot be removed on Windows: it leaves the
    // installation first. Where it cannot, the uninstall says the folder stayed.
    std::error_code ignored;
    std::filesystem::current_path(platform::temp_dir(), ignored);
    return updater_uninstall(ctx);
  }
  ctx.installation = platform::path_from_utf8(target);
  return updater_install(ctx, platform::path_from_utf8(source), version, app_id, *self);
}

}  // namespace vdesk::update
