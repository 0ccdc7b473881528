// Which page calls the window shell lets through: the manifests of the
// shell's built-in commands, the four granted event commands, and the check
// the shell runs for every call from a page.
#pragma once
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnimoth::app_context {

struct Permission {
  std::string identifier;          // "allow-" or "deny-" + command with "_" as "-"
  std::vector<std::string> allow;  // the command, for an "allow-" permission
  std::vector<std::string> deny;   // the command, for a "deny-" permission
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<std::string> global_scope_schema;
};

// Grants admit pages of the application's own origin only.
enum class ExecutionContext { local };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;   // wildcard patterns of window labels
  std::vector<std::string> webviews;  // wildcard patterns of webview labels
};

struct PermissionData {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> granted_commands;  // by "plugin:" + plugin + "|" + command
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  bool has_app_manifest = false;
};

PermissionData build_permission_data();

enum class PageKind { local, remote };

// Local only when the page's address has exactly the application's own
// origin (scheme, host and port; ASCII case ignored), followed by nothing or
// by "/", "?" or "#". `app_origin` is a serialised origin such as
// "http://varnimoth.localhost" (no trailing "/").
PageKind classify_page(std::string_view page_url, std::string_view app_origin);

// "*" matches any run of characters, "?" any one character.
bool label_matches(std::string_view pattern, std::string_view label);

struct CommandCall {
  std::string_view command;  // as the page sent it
  std::string_view page_url;
  std::string_view window_label;
  std::string_view webview_label;
};

std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);

// Whether a call may run. Plugin commands ("plugin:" + plugin + "|" +
// command) need a grant that admits the page and matches the window or
// webview; the program's own commands run for local pages only. A refused
// call gives "Command <name> not allowed by ACL"; an admitted call that no
// handler knows gives "Command <name> not found".
std::expected<void, std::string> check_command_call(const PermissionData& data, const CommandCall& call,
                                                    std::string_view app_origin, bool handler_known);

}  // namespace varnimoth::app_context
