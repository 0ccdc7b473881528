// The compiled-in description of the application that the window shell is
// built from. Every value is fixed at build time: building it reads no file,
// no environment variable and no clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnimoth/app_context/asset_table.h"
#include "varnimoth/app_context/default_icon.h"
#include "varnimoth/app_context/permissions.h"

namespace varnimoth::app_context {

inline constexpr std::string_view kProductName = "岚梭工坊";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.varnimoth.desktop.prod";
inline constexpr std::string_view kDevUrl = "http://localhost:9380/";
inline constexpr std::string_view kFrontendDist = "../../../webapp/dist";
inline constexpr std::string_view kAuthors = "Varnimoth";
inline constexpr std::string_view kDescription =
    "Varnimoth desktop: window shell, platform service adapter and worker container";
inline constexpr std::string_view kPackageName = "varnimoth-desktop";

struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  std::uint16_t port;
  std::string path;

  friend bool operator==(const Url&, const Url&) = default;
};

struct SemanticVersion {
  std::uint64_t major;
  std::uint64_t minor;
  std::uint64_t patch;
  std::string pre_release;
  std::string build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

enum class PagePattern { plain };

struct AssetProtocolConfig {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct BundleConfig {
  bool active = true;
  std::vector<std::string> icons;
};

// Window and tray declarations would live here; this application declares
// none, because the shell creates its windows and its tray in code.
struct WindowDeclaration {};
struct TrayDeclaration {};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::optional<std::string> main_binary_name;
  std::string identifier;
  std::vector<WindowDeclaration> windows;
  std::optional<TrayDeclaration> tray;
  bool with_global_object = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<std::string> capabilities;
  bool dangerous_disable_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  PagePattern pattern = PagePattern::plain;
  bool freeze_prototype = false;
  Url dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::string> runner;
  std::optional<std::vector<std::string>> features;
  std::optional<std::vector<std::string>> additional_watch_folders;
  BundleConfig bundle;
  std::map<std::string, std::string> plugins;
};

struct AppPackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  IconImage default_window_icon;
  std::optional<IconImage> app_icon;
  std::optional<IconImage> tray_icon;
  AppPackageInfo package_info;
  PermissionData permissions;
  std::optional<std::vector<std::string>> plugin_scripts;
};

// Fills every field; no I/O, no lock.
AppContext build_app_context(const AssetDescriptor& assets);

// The context-creation thread's body.
AppContext app_context_thread_main(const AssetDescriptor& assets);

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct ContextStartError {
  enum class Kind { thread_not_started, build_failed };
  Kind kind;
  std::string message;
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Errors: "unable to create thread with 8MiB stack: " + the system's text;
// "the generated application context failed during its creation".
std::expected<AppContext, ContextStartError> start_app_context_thread(const AssetDescriptor& assets);

// As above; on failure writes the error and a line feed to standard error
// and ends the process with exit code 101.
AppContext create_app_context_or_exit(const AssetDescriptor& assets);

// Runs `body(arg)` on a new thread with the given stack size and waits for
// it; the error is the system's text.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg);

}  // namespace varnimoth::app_context
