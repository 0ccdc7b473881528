// "desktop-settings.json" in the data root: the user's two desktop switches.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::desktop {

struct StoredDesktopSettings {
  std::optional<bool> keep_awake;    // keepAwake
  std::optional<bool> run_as_admin;  // runAsAdmin
  bool operator==(const StoredDesktopSettings&) const = default;
};

// Lenient: any problem reads as no settings, and the caller applies its defaults.
std::optional<StoredDesktopSettings> parse_desktop_settings(std::string_view bytes);
std::optional<StoredDesktopSettings> load_desktop_settings(const std::filesystem::path& data_root);

std::string serialize_desktop_settings(bool keep_awake, bool run_as_admin);
std::expected<void, std::string> save_desktop_settings(const std::filesystem::path& data_root, bool keep_awake,
                                                       bool run_as_admin);

}  // namespace vdesk::desktop
