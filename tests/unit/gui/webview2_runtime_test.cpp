#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gui/shell/webview2_runtime.h"

namespace {

using vdesk::shell::find_webview2_runtime;
using vdesk::shell::RegistryHive;
using vdesk::shell::webview2_folder_version;
using vdesk::shell::WebView2Probe;
using vdesk::shell::WebView2RuntimeType;

using Value = std::expected<std::optional<std::string>, std::string>;

const std::string kMachine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91";
const std::string kUser = "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\121.0.2277.83";
std::string library(const std::string& folder) { return folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

struct DiscoveryCase {
  const char* name;
  Value machine;
  Value user;
  std::set<std::string> files;
  std::optional<std::string> library;  // expected; nullopt: not found
  std::optional<std::string> version;
  std::vector<std::string> error_mentions;
  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, as the host passes it on.
  std::optional<std::string> fixed = std::nullopt;
  WebView2RuntimeType type = WebView2RuntimeType::installed;
};

const Value kUnset = std::optional<std::string>();
const std::string kFixed = "D:\\apps\\Microsoft.WebView2.FixedVersionRuntime.120.0.2210.91.x64";
Value set(const std::string& folder) { return std::optional<std::string>(folder); }

const DiscoveryCase kCases[] = {
    {"machine", set(kMachine), kUnset, {library(kMachine)}, library(kMachine), "120.0.2210.91", {}},
    {"user", kUnset, set(kUser), {library(kUser)}, library(kUser), "121.0.2277.83", {}},
    {"both_machine_first",
     set(kMachine),
     set(kUser),
     {library(kMachine), library(kUser)},
     library(kMachine),
     "120.0.2210.91",
     {}},
    {"neither",
     kUnset,
     kUnset,
     {},
     std::nullopt,
     std::nullopt,
     {"HKEY_LOCAL_MACHINE: not set", "HKEY_CURRENT_USER: not set", "EdgeUpdate\\ClientState\\{F3017226", "1185"}},
    {"empty_value", set(""), kUnset, {}, std::nullopt, std::nullopt, {"HKEY_LOCAL_MACHINE: not set"}},
    {"build_below_minimum",
     set("C:\\rt\\99.0.1150.55"),
     kUnset,
     {library("C:\\rt\\99.0.1150.55")},
     std::nullopt,
     std::nullopt,
     {"99.0.1150.55 is older than build 1185"}},
    {"minimum_build",
     set("C:\\rt\\100.0.1185.0"),
     kUnset,
     {library("C:\\rt\\100.0.1185.0")},
     library("C:\\rt\\100.0.1185.0"),
     "100.0.1185.0",
     {}},
    {"old_machine_falls_to_user",
     set("C:\\rt\\99.0.1150.55"),
     set(kUser),
     {library(kUser)},
     library(kUser),
     "121.0.2277.83",
     {}},
    {"unreadable_value",
     std::unexpected(std::string("the value is not a string")),
     kUnset,
     {},
     std::nullopt,
     std::nullopt,
     {"HKEY_LOCAL_MACHINE: unreadable (the value is not a string)"}},
    {"unreadable_machine_then_user",
     std::unexpected(std::string("denied")),
     set(kUser),
     {library(kUser)},
     library(kUser),
     "121.0.2277.83",
     {}},
    {"folder_not_a_version",
     set("C:\\rt\\current"),
     kUnset,
     {library("C:\\rt\\current")},
     std::nullopt,
     std::nullopt,
     {"C:\\rt\\current is not named after a version"}},
    {"folder_without_library",
     set(kMachine),
     kUnset,
     {},
     std::nullopt,
     std::nullopt,
     {library(kMachine) + " does not exist"}},
    {"trailing_separator", set(kUser + "\\"), kUnset, {library(kUser)}, library(kUser), "121.0.2277.83", {}},
    // A fixed-version runtime comes before the registry, whatever its folder is called.
    {"fixed_before_registry",
     set(kMachine),
     set(kUser),
     {library(kFixed), library(kMachine), library(kUser)},
     library(kFixed),
     "fixed version",
     {},
     kFixed,
     WebView2RuntimeType::fixed_version},
    {"fixed_named_after_version",
     kUnset,
     kUnset,
     {library("C:\\rt\\120.0.2210.91")},
     library("C:\\rt\\120.0.2210.91"),
     "120.0.2210.91",
     {},
     "C:\\rt\\120.0.2210.91\\",
     WebView2RuntimeType::fixed_version},
    // The runtime the user named, or an error: never another one in its place.
    {"fixed_without_library",
     set(kMachine),
     kUnset,
     {library(kMachine)},
     std::nullopt,
     std::nullopt,
     {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names " + kFixed, library(kFixed) + " does not exist"},
     kFixed},
    {"fixed_empty_is_unset",
     set(kMachine),
     kUnset,
     {library(kMachine)},
     library(kMachine),
     "120.0.2210.91",
     {},
     std::string()},
};

TEST(WebView2Discovery, EveryRowOfTheTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> looked_at;
    WebView2Probe probe;
    probe.fixed_folder = c.fixed;
    probe.read_folder = [&](RegistryHive hive) { return hive == RegistryHive::local_machine ? c.machine : c.user; };
    probe.file_exists = [&](const std::string& path) {
      looked_at.push_back(path);
      return c.files.contains(path);
    };
    const auto found = find_webview2_runtime(probe);
    if (c.library) {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(found->library, *c.library);
      EXPECT_EQ(found->version, *c.version);
      EXPECT_EQ(found->type, c.type);
    } else {
      ASSERT_FALSE(found.has_value()) << found->library;
      for (const auto& part : c.error_mentions) EXPECT_NE(found.error().find(part), std::string::npos) << found.error();
    }
    // Only the library's full path is ever looked for.
    for (const auto& path : looked_at) EXPECT_TRUE(path.ends_with("\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
  }
}

TEST(WebView2Discovery, VersionIsTheFolderNameOfFourNumbers) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"C:\\a\\120.0.2210.91", "120.0.2210.91"}, {"C:/a/120.0.2210.91/", "120.0.2210.91"},
      {"120.0.2210.91", "120.0.2210.91"},        {"C:\\a\\120.0.2210", std::nullopt},
      {"C:\\a\\120.0.2210.91.1", std::nullopt},  {"C:\\a\\120.0..91", std::nullopt},
      {"C:\\a\\120.0.2210.", std::nullopt},      {"C:\\a\\v120.0.2210.91", std::nullopt},
      {"C:\\a\\1.2.3.-4", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [folder, version] : cases) EXPECT_EQ(webview2_folder_version(folder), version) << folder;
}

}  // namespace
