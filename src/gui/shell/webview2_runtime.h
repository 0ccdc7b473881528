// Where the Edge WebView2 runtime lives, read the way the SDK's loader reads
// it, so the program starts the runtime without that loader: a fixed-version
// runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else the installed
// Evergreen one.
// The registry and the file system come in as functions: the rules below are
// the same on every platform and are tested without Windows.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::shell {

// The stable channel's key, opened read-only in the 32-bit view.
inline constexpr std::string_view kWebView2ClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kWebView2FolderValue = "EBWebView";
// The oldest runtime with every interface the program calls: PrintToPdf
// (ICoreWebView2_7) and print settings (Environment6) came with 1020, the
// context menu's event (ICoreWebView2_11) with 1185.
inline constexpr int kWebView2MinimumBuild = 1185;
// The runtime version the options ask for: that oldest one.
inline constexpr std::string_view kWebView2TargetVersion = "100.0.1185.0";

enum class RegistryHive { local_machine, current_user };

// How the error of a start without any runtime begins, and where the user
// gets the Evergreen runtime's installer.
inline constexpr std::string_view kNoWebView2Runtime = "no WebView2 runtime was found";
inline constexpr std::string_view kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";
// How the error of a start begins whose registered runtime cannot be used
// (its library does not load, or lacks its entry point); its version follows.
inline constexpr std::string_view kUnusableWebView2Runtime = "the WebView2 runtime ";

// The variable that names a fixed-version runtime's folder.
inline constexpr std::string_view kWebView2FolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// The runtime type its own entry is told.
enum class WebView2RuntimeType : int { installed = 0, fixed_version = 1 };

struct WebView2Probe {
  // kWebView2FolderVariable's value as a full path, when it is set and not
  // empty: that runtime and no other.
  std::optional<std::string> fixed_folder;
  // The string value kWebView2FolderValue under kWebView2ClientStateKey in
  // `hive`: nullopt when the key or value is absent, an error text when it
  // is there but cannot be read as a string.
  std::function<std::expected<std::optional<std::string>, std::string>(RegistryHive)> read_folder;
  std::function<bool(const std::string& path)> file_exists;
};

struct WebView2Runtime {
  std::string library;  // full path of EmbeddedBrowserWebView.dll
  std::string version;  // "a.b.c.d", from the folder's name ("fixed version" when it has none)
  WebView2RuntimeType type = WebView2RuntimeType::installed;
};

// The version "a.b.c.d" of four decimal numbers, or nullopt.
std::optional<std::string> webview2_folder_version(std::string_view folder);

// The fixed-version folder when one is named; else the machine-wide install
// first, then the user's. The error says what was looked for and why each
// place did not count.
std::expected<WebView2Runtime, std::string> find_webview2_runtime(const WebView2Probe& probe);

}  // namespace vdesk::shell
