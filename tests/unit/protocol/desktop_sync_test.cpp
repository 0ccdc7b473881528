/*
 * Tests the desktop sync exchange. new_sync_report and sync_report_json build the report body, and
 * desktop_sync_url derives the endpoint from serverUrl. parse_sync_response reads the server's
 * answer into an optional InstallPlan. resolve_install_url turns a plan path into a download URL
 * that must stay on the server's origin. An install answer with a foreign absolute path fails in
 * parse_sync_response with the same CrossOriginPlan error that resolve_install_url gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "varnimoth/protocol/desktop_sync.h"

namespace varnimoth::protocol {
namespace {

// A 64-character hex digest in mixed case; the parsed plan holds it lower-cased.
constexpr std::string_view kDigest = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kServer = "https://platform.example";

// Takes the fields after the action as raw JSON, so cases can leave fields out or give them the
// wrong type.
std::string install_answer(std::string_view fields) { return R"({"action":"install",)" + std::string(fields) + "}"; }

// A complete install answer; path and digest are inserted unescaped.
std::string full_install(std::string_view path, std::string_view digest = kDigest) {
  return install_answer(R"("buildId":"20260101000000-abcdefabcdef","path":")" + std::string(path) + R"(","sha256":")" +
                        std::string(digest) + "\"");
}

// Keys are written in the order installedBuildId, status, lastError. An absent build id is null,
// and lastError is left out when absent. The boolean selects status "failed" when true and "ok"
// when false, and quotes and newlines in the error are JSON-escaped.
TEST(SyncReport, WritesKeysInOrderAndLeavesOutAnAbsentError) {
  EXPECT_EQ(sync_report_json(new_sync_report(std::nullopt, false, std::nullopt)),
            R"({"installedBuildId":null,"status":"ok"})");
  EXPECT_EQ(sync_report_json(new_sync_report("20260101000000-abcdefabcdef", true, "gate \"failed\"\n")),
            R"({"installedBuildId":"20260101000000-abcdefabcdef","status":"failed","lastError":"gate \"failed\"\n"})");
  // Invalid UTF-8 in an error text must not make the body invalid JSON.
  EXPECT_EQ(sync_report_json(new_sync_report(std::nullopt, true, "bad \xFF")),
            "{\"installedBuildId\":null,\"status\":\"failed\",\"lastError\":\"bad \xEF\xBF\xBD\"}");
}

// Only the scheme, host and any non-default port of serverUrl survive, lower-cased, before the
// fixed path is appended; path, query and fragment are dropped. Any scheme passes here, ws
// included, but text with no scheme is refused.
TEST(DesktopSyncUrl, KeepsOnlyTheOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://platform.example", "https://platform.example/api/daemon/desktop/sync"},
      {"HTTPS://Platform.Example:443/base/path?q=1#f", "https://platform.example/api/daemon/desktop/sync"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/daemon/desktop/sync"},
      {"ws://h", "ws://h/api/daemon/desktop/sync"},
  };
  for (const auto& [server, url] : cases) {
    auto result = desktop_sync_url(server);
    ASSERT_TRUE(result.has_value()) << server;
    EXPECT_EQ(*result, url);
  }
  auto refused = desktop_sync_url("platform.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ProtocolError{"InvalidServerUrl", "serverUrl is not a valid URL"}));
}

TEST(SyncResponse, ReadsNoneAndInstall) {
  // Extra keys are ignored, and a none answer carries no plan.
  auto none = parse_sync_response(R"({"action":"none","extra":[1,2]})", kServer);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->install.has_value());

  // The plan holds the build id, the path as given, the resolved URL and the lower-cased digest.
  auto install = parse_sync_response(full_install("/dl/varnimoth.exe"), kServer);
  ASSERT_TRUE(install.has_value()) << install.error().message;
  ASSERT_TRUE(install->install.has_value());
  EXPECT_EQ(*install->install, (InstallPlan{"20260101000000-abcdefabcdef", "/dl/varnimoth.exe",
                                            "https://platform.example/dl/varnimoth.exe",
                                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
}

TEST(SyncResponse, NamesTheFirstFault) {
  const std::string resp = "InvalidEndpointResponse";
  // Faults come in check order: object shape, then action, then presence of buildId, path and
  // sha256, then the digest form, and the origin last. An empty buildId and a path of the wrong
  // type both count as missing. Action matching is case sensitive, and an unknown action, even an
  // empty one, is echoed in the message. Example: a 63-character digest with an ftp path gives the
  // sha256 error, not an origin error.
  const std::pair<std::string, ProtocolError> cases[] = {
      {"[]", {resp, "desktop/sync response is not an object"}},
      {R"("install")", {resp, "desktop/sync response is not an object"}},
      {"{}", {resp, "desktop/sync response has no action"}},
      {R"({"action":null})", {resp, "desktop/sync response has no action"}},
      {R"({"action":1})", {resp, "desktop/sync response has no action"}},
      {R"({"action":"Install"})", {resp, "desktop/sync response has an unknown action: Install"}},
      {R"({"action":"NONE"})", {resp, "desktop/sync response has an unknown action: NONE"}},
      {R"({"action":""})", {resp, "desktop/sync response has an unknown action: "}},
      {install_answer(R"("buildId":"","path":"/x","sha256":"ab")"),
       {resp, "desktop/sync install action is missing buildId"}},
      {install_answer(R"("buildId":"b")"), {resp, "desktop/sync install action is missing path"}},
      {install_answer(R"("buildId":"b","path":7,"sha256":"ab")"),
       {resp, "desktop/sync install action is missing path"}},
      {install_answer(R"("buildId":"b","path":"/x")"), {resp, "desktop/sync install action is missing sha256"}},
      // The digest is checked before the path is resolved.
      {full_install("ftp://elsewhere/x", kDigest.substr(1)),
       {resp, "desktop/sync install action has an invalid sha256"}},
      {full_install("/x", std::string(kDigest) + "0"), {resp, "desktop/sync install action has an invalid sha256"}},
      {full_install("/x", "g" + std::string(kDigest.substr(1))),
       {resp, "desktop/sync install action has an invalid sha256"}},
      {full_install("https://evil.example/x"), {"CrossOriginPlan", "install path is not same-origin with the Server"}},
  };
  for (const auto& [body, error] : cases) {
    auto result = parse_sync_response(body, kServer);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error(), error) << body;
  }
  // Truncated JSON and invalid UTF-8 inside a string both fail with the endpoint kind; their
  // messages aren't pinned.
  auto syntax = parse_sync_response("{\"action\":\"none\"", kServer);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, resp);
  auto bad_utf8 = parse_sync_response("{\"action\":\"n\xFFne\"}", kServer);
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().kind, resp);
}

// Rooted paths replace the server's path. Relative ones resolve against the directory of the
// server's path after its query and fragment are dropped, so /app/page with dl/pkg.exe gives
// /app/dl/pkg.exe. Dot segments like ../ stay in the result, and a query and fragment on the
// install path are kept.
TEST(ResolveInstallUrl, ResolvesAbsoluteRootedAndRelativePaths) {
  struct Case {
    const char* server;
    const char* path;
    const char* url;
  };
  // An absolute path passes when its origin matches after normalisation (upper-case scheme,
  // mixed-case host, or a default port written out), yet it is returned exactly as written.
  const Case cases[] = {
      {"https://platform.example:8443", "/dl/pkg.exe", "https://platform.example:8443/dl/pkg.exe"},
      {"https://platform.example", "dl/pkg.exe", "https://platform.example/dl/pkg.exe"},
      {"https://platform.example/", "pkg.exe", "https://platform.example/pkg.exe"},
      {"https://platform.example/app/page?x=1/2#f", "dl/pkg.exe", "https://platform.example/app/dl/pkg.exe"},
      {"https://platform.example?x=/y", "pkg.exe", "https://platform.example/pkg.exe"},
      {"https://platform.example/app/page", "../pkg.exe", "https://platform.example/app/../pkg.exe"},
      // Absolute paths are kept exactly as written.
      {"https://platform.example", "HTTPS://Platform.Example/DL/Pkg.exe", "HTTPS://Platform.Example/DL/Pkg.exe"},
      {"https://platform.example", "https://platform.example:443/pkg.exe", "https://platform.example:443/pkg.exe"},
      {"http://platform.example:80", "http://platform.example/pkg.exe", "http://platform.example/pkg.exe"},
      // "//" after the origin is a path on it, not another host.
      {"https://platform.example", "//evil.example/pkg.exe", "https://platform.example//evil.example/pkg.exe"},
      {"https://platform.example", "/dl/pkg.exe?sig=1#x", "https://platform.example/dl/pkg.exe?sig=1#x"},
  };
  for (const auto& c : cases) {
    auto result = resolve_install_url(c.server, c.path);
    ASSERT_TRUE(result.has_value()) << c.server << " " << c.path << ": " << result.error().message;
    EXPECT_EQ(*result, c.url);
  }
}

// The origin compares scheme, host and port, and any user info fails it even when the host
// matches. A file or other scheme on an absolute path counts as cross-origin, while an unsupported
// scheme on the server itself gives UnsupportedPlanProtocol. A server value that does not parse,
// including an empty one, gives InvalidServerUrl.
TEST(ResolveInstallUrl, StaysOnTheServersOrigin) {
  const ProtocolError cross{"CrossOriginPlan", "install path is not same-origin with the Server"};
  const ProtocolError not_url{"InvalidPlanPath", "install path is not a URL"};
  const ProtocolError bad_server{"InvalidServerUrl", "serverUrl is not a valid URL"};
  const ProtocolError scheme{"UnsupportedPlanProtocol", "install path has an unsupported protocol"};
  struct Case {
    const char* server;
    const char* path;
    ProtocolError error;
  };
  const Case cases[] = {
      {"https://platform.example", "https://evil.example/pkg.exe", cross},
      {"https://platform.example", "http://platform.example/pkg.exe", cross},
      {"https://platform.example", "https://platform.example:8443/pkg.exe", cross},
      {"https://platform.example", "https://user@platform.example/pkg.exe", cross},
      {"https://platform.example", "https://platform.example@evil.example/pkg.exe", cross},
      {"https://platform.example", "file://platform.example/pkg.exe", cross},
      {"not a url", "/pkg.exe", bad_server},
      {"", "https://platform.example/pkg.exe", bad_server},
      // The origin drops the default port and leaves an authority that no longer parses.
      {"http://:0:80", "/pkg.exe", not_url},
      {"ftp://platform.example", "/pkg.exe", scheme},
  };
  for (const auto& c : cases) {
    auto result = resolve_install_url(c.server, c.path);
    ASSERT_FALSE(result.has_value()) << c.server << " " << c.path;
    EXPECT_EQ(result.error(), c.error) << c.server << " " << c.path;
  }
}

}  // namespace
}  // namespace varnimoth::protocol
