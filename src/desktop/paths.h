// Deployment code and the per-deployment folders every role uses.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::desktop {

using DeploymentCode = std::string;  // always normalised

// Stores the --deployment text once, as typed; later calls change nothing.
void set_deployment_override(std::string_view text);

// No code for absent, empty or white-space-only input; the normalised code; or the error text.
std::expected<std::optional<DeploymentCode>, std::string> parse_deployment_code(
    const std::optional<std::string>& input);

// The resolution rules over explicit inputs (the process-wide form below reads them itself).
std::expected<DeploymentCode, std::string> resolve_deployment_from(const std::optional<std::string>& override_text,
                                                                   const std::optional<std::string>& compiled,
                                                                   const std::optional<std::string>& env_value);

std::expected<DeploymentCode, std::string> resolve_deployment();
DeploymentCode deployment_or_prod();

std::filesystem::path desktop_exe_dir();
std::filesystem::path install_root(std::string_view code);
// The folder of every log of a deployment: "logs" of its install root.
std::filesystem::path logs_folder(const std::filesystem::path& install_root);
std::optional<std::filesystem::path> data_root(std::string_view code);
std::filesystem::path quit_marker_path();
std::filesystem::path installed_daemon_exe();

}  // namespace vdesk::desktop
