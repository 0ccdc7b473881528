/*
 * Builds the permission data for the shell's built-in plugins and decides, per call from a page,
 * whether that call may run. Each kPlugins entry becomes a manifest under "core:" plus the plugin
 * name, holding one "allow-" and one "deny-" permission per command and the listed default set. A
 * "core" manifest's default set names every plugin's default set. Only the event plugin's four
 * commands are granted, to window "main" on local pages. check_command_call classifies the page by
 * origin, looks up the grants, and only then asks whether a handler exists.
 */
#include "varnimoth/app_context/permissions.h"

#include <initializer_list>
#include <utility>

#include "common/text.h"

namespace varnimoth::app_context {
namespace {

// One built-in plugin: its command names and the permission identifiers its default set contains.
struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;  // in command order
  std::initializer_list<std::string_view> defaults;  // members of the default set, in order
};

// The shell's built-in plugins. `framework_version` reports the shell's own version.
const std::initializer_list<PluginCommands> kPlugins = {
    {"app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "framework_version",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
      "set_dock_visibility", "supports_multiple_windows", "version"},
     {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"resources", {"close"}, {"allow-close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
};

// The event plugin's default set is the one thing granted, to the window "main".
constexpr std::string_view kGrantedCommands[] = {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                                 "plugin:event|unlisten"};
// An exact label without wildcards, matched case-sensitively, so windows labelled "main2" or
// "Main" are not admitted.
constexpr std::string_view kGrantedWindow = "main";

// Adds the command to the prefix with each "_" turned into "-": ("allow-", "set_as_app_menu")
// gives "allow-set-as-app-menu".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (const char c : command) name += c == '_' ? '-' : c;
  return name;
}

// Every default set is named "default" and has an empty description.
PermissionSet default_set(std::vector<std::string> members) { return PermissionSet{"default", "", std::move(members)}; }

PermissionManifest plugin_manifest(const PluginCommands& plugin) {
  PermissionManifest manifest;
  // The default set keeps its listed order; permission_sets and global_scope_schema stay empty.
  manifest.default_set = default_set({plugin.defaults.begin(), plugin.defaults.end()});
  for (const auto command : plugin.commands) {
    Permission p{permission_name("allow-", command), {std::string(command)}, {}};
    manifest.permissions.emplace(p.identifier, std::move(p));
  }
  // All "allow-" entries are made first, then all "deny-" ones, and the map keys them by
  // identifier, so the two prefixes never collide. The "path" plugin thus gets 16 permissions for
  // its 8 commands.
  for (const auto command : plugin.commands) {
    Permission p{permission_name("deny-", command), {}, {std::string(command)}};
    manifest.permissions.emplace(p.identifier, std::move(p));
  }
  return manifest;
}

// True when some grant for the exact command string admits the page and names the call's window or
// webview. "plugin:event|listen" from window "main" on a local page passes; the same call from
// window "settings", or from a remote page, does not.
bool grant_admits(const std::map<std::string, std::vector<CommandGrant>>& grants, std::string_view command,
                  PageKind page, const CommandCall& call) {
  // The command is looked up exactly as the page sent it, so any other spelling or case finds no
  // grant.
  const auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  for (const CommandGrant& grant : it->second) {
    // A grant for local pages passes over a remote page without looking at its labels.
    if (grant.context == ExecutionContext::local && page != PageKind::local) continue;
    // Window patterns are tried before webview patterns, and one match in either admits the call.
    for (const auto& pattern : grant.windows)
      if (label_matches(pattern, call.window_label)) return true;
    for (const auto& pattern : grant.webviews)
      if (label_matches(pattern, call.webview_label)) return true;
  }
  return false;
}

}  // namespace

PermissionData build_permission_data() {
  PermissionData data;
  PermissionManifest core;
  std::vector<std::string> core_members;
  // Nine entries, one per kPlugins plugin, each naming that plugin's default set as "core:" +
  // plugin + ":default".
  for (const std::string_view plugin :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    core_members.push_back("core:" + std::string(plugin) + ":default");
  core.default_set = default_set(std::move(core_members));
  data.manifests.emplace("core", std::move(core));
  for (const auto& plugin : kPlugins)
    data.manifests.emplace("core:" + std::string(plugin.plugin), plugin_manifest(plugin));

  // Each of the four event commands gets one grant: local pages only, windows matching "main", no
  // webview patterns. denied_commands stays empty and has_app_manifest stays false.
  for (const auto command : kGrantedCommands)
    data.granted_commands[std::string(command)].push_back(
        CommandGrant{ExecutionContext::local, {std::string(kGrantedWindow)}, {}});
  return data;
}

PageKind classify_page(std::string_view page_url, std::string_view app_origin) {
  // An empty origin never matches, and a page address shorter than the origin cannot start with
  // it.
  if (app_origin.empty() || page_url.size() < app_origin.size()) return PageKind::remote;
  if (!vdesk::ascii_iequals(page_url.substr(0, app_origin.size()), app_origin)) return PageKind::remote;
  if (page_url.size() == app_origin.size()) return PageKind::local;
  const char next = page_url[app_origin.size()];
  return next == '/' || next == '?' || next == '#' ? PageKind::local : PageKind::remote;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy matching with one backtrack point for the last "*".
  std::size_t p = 0, l = 0;
  // star holds the position of the last "*" seen and resume the label position where that star's
  // run ends; npos means no "*" yet, so a mismatch fails outright.
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // "?" consumes any one label character; any other pattern character must match exactly, case
    // included.
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // A "*" first matches nothing: the pattern moves past it while the label stays put.
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a "*", the star takes one more label character and matching restarts
      // just after it. For "m*n" against "main", the star absorbs "a", then "ai", and "n" finally
      // matches the last character.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing "*"s match an empty rest, so "*" admits an empty label and "main*" admits "main"; an
  // empty pattern admits only an empty label.
  return p == pattern.size();
}

std::string command_not_allowed_text(std::string_view command) {
  // Gives, for example, "Command plugin:event|emit not allowed by ACL", with the command inserted
  // as given.
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::expected<void, std::string> check_command_call(const PermissionData& data, const CommandCall& call,
                                                    std::string_view app_origin, bool handler_known) {
  // The page is classified once, and that kind serves both the grant lookup and the deny lookup.
  const PageKind page = classify_page(call.page_url, app_origin);
  bool admitted;
  if (call.command.starts_with("plugin:")) {
    // A plugin command needs a grant and must not also match a deny grant; with denied_commands
    // left empty by build_permission_data, the grant alone decides.
    admitted = grant_admits(data.granted_commands, call.command, page, call) &&
               !grant_admits(data.denied_commands, call.command, page, call);
  } else {
    // The program's own commands have no manifest: local pages call them
    // freely, remote pages only through a grant, and none exists.
    admitted = page == PageKind::local || grant_admits(data.granted_commands, call.command, page, call);
  }
  // Admission is checked first, so a refused page gets the "not allowed" text even for a command
  // no handler knows; "not found" reaches admitted calls only.
  if (!admitted) return std::unexpected(command_not_allowed_text(call.command));
  if (!handler_known) return std::unexpected(command_not_found_text(call.command));
  return {};
}

}  // namespace varnimoth::app_context
