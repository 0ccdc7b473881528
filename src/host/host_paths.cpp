#include "host/host_paths.h"

#include "desktop/paths.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::host {

std::expected<HostPaths, std::string> host_paths_from(const std::optional<std::string>& userprofile,
                                                      const std::expected<std::string, std::string>& deployment) {
  if (!userprofile) return std::unexpected(std::string("USERPROFILE is required for the Windows host"));
  if (!deployment) return std::unexpected(deployment.error());
  HostPaths paths;
  // An empty USERPROFILE leaves a relative data root, as joining onto "" does.
  paths.data_root = platform::path_from_utf8(*userprofile) / platform::path_from_utf8(".varnimoth-" + *deployment);
  paths.install_root = desktop::install_root(*deployment);
  paths.daemon_exe = paths.install_root / "varnimoth.exe";
  paths.daemon_exe_backup = platform::path_from_utf8(platform::path_text(paths.daemon_exe) + ".bak");
  paths.task_xml_backup = paths.install_root / "varnimoth-task.xml.bak";
  paths.config_path = paths.data_root / "daemon-config.json";
  return paths;
}

std::expected<HostPaths, std::string> host_paths() {
  // The variable is read first: its error wins over a deployment error.
  const auto userprofile = platform::get_env("USERPROFILE");
  if (!userprofile) return host_paths_from(std::nullopt, std::string());
  return host_paths_from(userprofile, desktop::resolve_deployment());
}

}  // namespace vdesk::host
