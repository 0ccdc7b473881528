/*
 * Checks build_permission_data and check_command_call. The first tests fix the manifests built for
 * the core plugins, the allow and deny permissions generated for each command, and the four event
 * commands granted to the main window. The outcome tests send calls from the application's origin
 * and from look-alikes, from other windows and for commands that no handler knows, and compare the
 * result text. The last test builds a grant by hand to show that a webview pattern is matched
 * against the webview label, and then tests label_matches on its own.
 */
#include <gtest/gtest.h>

#include "varnimoth/app_context/permissions.h"

using namespace varnimoth::app_context;

namespace {

constexpr std::string_view kOrigin = "http://varnimoth.localhost";

// Passes the window label as the webview label too, and returns "admitted" or the refusal text so
// that cases compare as strings.
std::string outcome(const PermissionData& data, std::string_view command, std::string_view url, std::string_view window,
                    bool handler_known = true) {
  const auto r = check_command_call(data, CommandCall{command, url, window, window}, kOrigin, handler_known);
  return r ? "admitted" : r.error();
}

}  // namespace

TEST(PermissionData, Manifests) {
  const PermissionData data = build_permission_data();
  const std::pair<const char*, std::size_t> commands[] = {
      {"core", 0},      {"core:app", 15},      {"core:event", 4}, {"core:image", 5},    {"core:menu", 22},
      {"core:path", 8}, {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 18}, {"core:window", 78},
  };
  ASSERT_EQ(data.manifests.size(), 10u);
  std::size_t total = 0;
  auto it = data.manifests.begin();
  // Map iteration is in byte order, so "core" comes first and "core:app" comes before
  // "core:event"; the table above must follow that order.
  for (const auto& [key, count] : commands) {
    ASSERT_EQ(it->first, key);  // keys by byte value
    const PermissionManifest& m = it->second;
    // Each command yields one allow- and one deny- permission, so core:window's 78 commands give
    // 156 permissions.
    EXPECT_EQ(m.permissions.size(), 2 * count) << key;
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      const bool allow = id.starts_with("allow-");
      const std::string& command = allow ? p.allow.at(0) : p.deny.at(0);
      EXPECT_EQ((allow ? p.deny : p.allow).size(), 0u) << id;
      std::string expected_id = (allow ? "allow-" : "deny-") + command;
      // Ids spell the command with '-' in place of '_': app_hide becomes allow-app-hide.
      for (auto& c : expected_id) c = c == '_' ? '-' : c;
      EXPECT_EQ(id, expected_id);
      // Every permission has its opposite: allow-x requires deny-x, and the other way round.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + id.substr(id.find('-') + 1))) << id;
    }
    // The core default set names other manifests' default sets, such as core:path:default, rather
    // than its own permissions, so it is left out of this check.
    if (it->first != "core") {
      for (const auto& member : m.default_set.permissions)
        EXPECT_TRUE(m.permissions.contains(member)) << key << " " << member;
    }
    total += m.permissions.size();
    ++it;
  }
  // 2 × (0 + 15 + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 78) = 2 × 163 = 326.
  EXPECT_EQ(total, 326u);

  const PermissionManifest& core = data.manifests.at("core");
  EXPECT_EQ(core.default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(data.manifests.at("core:event").default_set.permissions,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(data.manifests.at("core:window").default_set.permissions.size(), 28u);
  EXPECT_EQ(data.manifests.at("core:menu").default_set.permissions.size(), 22u);
  const Permission& hide = data.manifests.at("core:app").permissions.at("allow-app-hide");
  EXPECT_EQ(hide.allow, std::vector<std::string>{"app_hide"});
}

TEST(PermissionData, GrantsOnlyTheEventCommandsToMain) {
  const PermissionData data = build_permission_data();
  std::vector<std::string> names;
  for (const auto& [name, grants] : data.granted_commands) {
    names.push_back(name);
    ASSERT_EQ(grants.size(), 1u);
    // Each grant is for the local context and the window labelled main, with no webview pattern.
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                             "plugin:event|unlisten"}));
  EXPECT_TRUE(data.denied_commands.empty());
  EXPECT_FALSE(data.has_app_manifest);
}

TEST(PermissionCheck, Outcomes) {
  const PermissionData data = build_permission_data();
  const std::string local = "http://varnimoth.localhost/index.html";
  struct Case {
    std::string command;
    std::string url;
    std::string window;
    std::string expected;
  };
  const auto refused = [](const std::string& c) { return "Command " + c + " not allowed by ACL"; };
  // Event commands pass only from main and only from the application's origin, and "plugin:event"
  // with no command part is refused. "status" passes from any window when the URL is local, even
  // with a query, a fragment or an upper-case scheme and host, and fails for any other scheme,
  // host, port, userinfo or an empty URL.
  const Case cases[] = {
      {"plugin:event|listen", local, "main", "admitted"},
      {"plugin:event|emit_to", "http://varnimoth.localhost", "main", "admitted"},
      {"plugin:event|listen", local, "print", refused("plugin:event|listen")},
      {"plugin:event|listen", "https://example.com/", "main", refused("plugin:event|listen")},
      {"plugin:window|close", local, "main", refused("plugin:window|close")},
      {"plugin:app|version", local, "main", refused("plugin:app|version")},
      {"plugin:event", local, "main", refused("plugin:event")},
      {"status", local, "print", "admitted"},
      {"status", "http://varnimoth.localhost/?x=1", "main", "admitted"},
      {"status", "http://varnimoth.localhost#top", "main", "admitted"},
      {"status", "HTTP://Varnimoth.LocalHost/index.html", "main", "admitted"},
      {"status", "https://example.com/", "link", refused("status")},
      // Look-alikes of the application's origin are remote.
      {"status", "http://varnimoth.localhost.example.com/", "main", refused("status")},
      {"status", "http://varnimoth.localhost:8080/", "main", refused("status")},
      {"status", "https://varnimoth.localhost/", "main", refused("status")},
      {"status", "http://varnimoth.localhost@example.com/", "main", refused("status")},
      {"status", "http://evil.localhost/", "main", refused("status")},
      {"status", "http://localhost:9380/", "main", refused("status")},
      {"status", "http://varnimoth.localhostx/", "main", refused("status")},
      {"status", "about:blank", "main", refused("status")},
      {"status", "", "main", refused("status")},
      {"plugin:event|listen", "http://varnimoth.localhost.example.com/", "main", refused("plugin:event|listen")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(data, c.command, c.url, c.window), c.expected) << c.command << " " << c.url << " " << c.window;

  // An admitted call that no handler knows; a refused one stays refused.
  EXPECT_EQ(outcome(data, "no_such_command", local, "main", false), "Command no_such_command not found");
  EXPECT_EQ(outcome(data, "no_such_command", "https://example.com/", "link", false),
            "Command no_such_command not allowed by ACL");
  // Without an own origin nothing is local.
  EXPECT_FALSE(check_command_call(data, CommandCall{"status", "/index.html", "main", "main"}, "", true));
}

TEST(PermissionCheck, WebviewPatternAndWildcards) {
  PermissionData data;
  // The grant names no window, only the webview pattern panel-*; the last field of CommandCall is
  // the webview label.
  data.granted_commands["plugin:event|emit"].push_back(CommandGrant{ExecutionContext::local, {}, {"panel-*"}});
  const std::string local = "http://varnimoth.localhost/";
  EXPECT_TRUE(check_command_call(data, CommandCall{"plugin:event|emit", local, "main", "panel-1"}, kOrigin, true));
  // With the labels swapped the call fails: a window named panel-1 does not satisfy a webview
  // pattern.
  EXPECT_FALSE(check_command_call(data, CommandCall{"plugin:event|emit", local, "panel-1", "main"}, kOrigin, true));

  // * matches any run of characters, including none, and ? matches exactly one; the whole label
  // must match, so main2 and mai both fail against main, and acbd fails against a*b because it
  // does not end in b.
  const std::tuple<const char*, const char*, bool> globs[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "mai", false}, {"*", "", true},
      {"p*t", "print", true}, {"p?int", "print", true}, {"*-*", "a-b-c", true}, {"a*b", "acbd", false},
  };
  for (const auto& [pattern, label, expected] : globs) EXPECT_EQ(label_matches(pattern, label), expected) << pattern;
}
