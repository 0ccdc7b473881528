// The fixed set of files the host works on, derived once per run.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vdesk::host {

struct HostPaths {
  std::filesystem::path data_root;
  std::filesystem::path install_root;
  std::filesystem::path daemon_exe;
  std::filesystem::path daemon_exe_backup;
  std::filesystem::path task_xml_backup;
  std::filesystem::path config_path;
};

// From USERPROFILE (never HOME) and the resolved deployment code.
std::expected<HostPaths, std::string> host_paths();
// The same rules over explicit inputs; the install root comes from the code.
std::expected<HostPaths, std::string> host_paths_from(const std::optional<std::string>& userprofile,
                                                      const std::expected<std::string, std::string>& deployment);

}  // namespace vdesk::host
