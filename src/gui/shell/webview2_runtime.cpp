/*
 * Locates the WebView2 runtime library through injected probes: find_webview2_runtime takes a
 * named fixed-version folder as the only answer, and otherwise reads the folder value from the
 * machine hive, then the user hive, keeping the first that passes runtime_in. runtime_in requires
 * a folder named as a four-number version (webview2_folder_version), a build of at least
 * kWebView2MinimumBuild and an existing EmbeddedBrowserWebView.dll beneath it. Each place's
 * rejection is collected into one error text.
 */
#include "gui/shell/webview2_runtime.h"

#include <algorithm>
#include <charconv>

namespace vdesk::shell {
namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
  return path;
}

// The build, the third number of a version already checked.
int build_of(std::string_view version) {
  const auto first = version.find('.');
  const auto second = version.find('.', first + 1);
  const auto third = version.find('.', second + 1);
  int build = 0;
  // Only called on a version that passed webview2_folder_version, so the third dot exists and each
  // part has at most nine digits, which fits an int: "100.0.1185.0" gives 1185.
  std::from_chars(version.data() + second + 1, version.data() + third, build);
  return build;
}

std::string library_in(std::string_view folder) {
  return std::string(without_trailing_separators(folder)) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

// The runtime a registry value names, or why it does not count.
std::expected<WebView2Runtime, std::string> runtime_in(std::string_view folder, const WebView2Probe& probe) {
  const auto version = webview2_folder_version(without_trailing_separators(folder));
  if (!version) return std::unexpected("the folder " + std::string(folder) + " is not named after a version");
  if (build_of(*version) < kWebView2MinimumBuild)
    return std::unexpected("version " + *version + " is older than build " + std::to_string(kWebView2MinimumBuild));
  std::string library = library_in(folder);
  if (!probe.file_exists(library)) return std::unexpected(library + " does not exist");
  return WebView2Runtime{std::move(library), *version};
}

// A fixed-version runtime is used as it is: its folder need not be named
// after its version, and the user who named it gets it or an error.
std::expected<WebView2Runtime, std::string> fixed_runtime_in(std::string_view folder, const WebView2Probe& probe) {
  std::string library = library_in(folder);
  // Unlike runtime_in, neither the folder's name nor its build is checked; only the library must
  // exist.
  if (!probe.file_exists(library))
    return std::unexpected(std::string(kWebView2FolderVariable) + " names " + std::string(folder) +
                           " as a fixed-version runtime, but " + library + " does not exist");
  return WebView2Runtime{std::move(library),
                         webview2_folder_version(without_trailing_separators(folder)).value_or("fixed version"),
                         WebView2RuntimeType::fixed_version};
}

}  // namespace

std::optional<std::string> webview2_folder_version(std::string_view folder) {
  folder = without_trailing_separators(folder);
  std::size_t start = folder.size();
  while (start > 0 && !separator(folder[start - 1])) --start;
  const std::string_view name = folder.substr(start);
  int parts = 0;
  // Running i up to name.size() makes a trailing dot yield an empty last part, so "1.2.3." is
  // rejected, while "120.0.2210.91" gives four parts and is returned as it is.
  for (std::size_t i = 0; i <= name.size(); ++parts) {
    const auto end = std::min(name.find('.', i), name.size());
    const std::string_view part = name.substr(i, end - i);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    i = end + 1;
  }
  if (parts != 4) return std::nullopt;
  return std::string(name);
}

std::expected<WebView2Runtime, std::string> find_webview2_runtime(const WebView2Probe& probe) {
  // A named fixed folder whose library is missing is an error, with no fallback to the installed
  // runtime.
  if (probe.fixed_folder && !probe.fixed_folder->empty()) return fixed_runtime_in(*probe.fixed_folder, probe);
  const std::pair<RegistryHive, const char*> places[] = {{RegistryHive::local_machine, "HKEY_LOCAL_MACHINE"},
                                                         {RegistryHive::current_user, "HKEY_CURRENT_USER"}};
  std::string why;
  for (const auto& [hive, name] : places) {
    std::string outcome;
    const auto value = probe.read_folder(hive);
    if (!value) {
      outcome = "unreadable (" + value.error() + ")";
    } else if (!*value || (*value)->empty()) {
      outcome = "not set";
    } else if (auto found = runtime_in(**value, probe)) {
      return found;
    } else {
      outcome = found.error();
    }
    // Each place adds "hive: reason", joined by "; ", e.g. "HKEY_LOCAL_MACHINE: not set;
    // HKEY_CURRENT_USER: the folder ... is not named after a version".
    why += std::string(why.empty() ? "" : "; ") + name + ": " + outcome;
  }
  return std::unexpected("no installed Evergreen runtime of build " + std::to_string(kWebView2MinimumBuild) +
                         " or later under " + std::string(kWebView2ClientStateKey) + " (value " +
                         std::string(kWebView2FolderValue) + "): " + why);
}

}  // namespace vdesk::shell
