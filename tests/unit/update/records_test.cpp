// The layer's records: version order, contained paths, manifest and feed.
#include <gtest/gtest.h>

#include "common/json.h"
#include "update/records.h"

namespace vdesk::update {
namespace {

// Each case gives the expected sign of compare_versions(a, b). Numeric fields compare as numbers
// ("1.0.10" above "1.0.9", "2.0.0" below "10.0.0"). Anything after '+' is ignored. A pre-release
// ranks below its release. A numeric identifier ranks below an alphanumeric one, and a shorter
// pre-release list ranks below a longer one with the same start.
TEST(UpdateVersions, SemanticPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  } cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.10", "1.0.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3", "1.2.3+build.7", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta", 1},
  };
  for (const auto& c : cases) {
    const auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r.has_value()) << c.a << " " << c.b;
    // Only the sign is checked, so any positive return for "1.0.10" vs "1.0.9" counts as 1 and any
    // negative one as -1.
    EXPECT_EQ((*r < 0) ? -1 : (*r > 0 ? 1 : 0), c.expected) << c.a << " vs " << c.b;
  }
  // A version without three numeric fields, or with a leading "v", gives no value instead of an
  // order.
  EXPECT_FALSE(compare_versions("1.0", "1.0.0").has_value());
  EXPECT_FALSE(compare_versions("1.0.0", "v1.0.1").has_value());
}

// Accepted paths include non-ASCII names and names that only begin like a device ("console.txt",
// "com10").
TEST(UpdatePaths, OnlyPathsThatStayInsideTheFolder) {
  for (const char* ok :
       {"varnimoth-desktop.exe", "daemon/varnimoth.exe", "a/b/c.txt", "资料/说明.txt", "console.txt", "com10"})
    EXPECT_TRUE(is_contained_relative_path(ok)) << ok;
  // Refused are empty or absolute paths, "..", "." and empty segments, drive forms, backslash
  // paths, a trailing slash, a segment ending in a dot or space, control, pipe and star
  // characters, and device names in any letter case, alone or with an extension.
  for (const char* bad : {"",       "/etc/passwd", "../x",     "a/../../x",         "a//b",    "./a",      "a/.",
                          "C:/x",   "C:x",         "a\\..\\x", "\\\\server\\share", "a/b/",    "con.",     "a /b",
                          "x\x01y", "a|b",         "a*",       "daemon/NUL",        "con.txt", "Com1.log", "lpt9"})
    EXPECT_FALSE(is_contained_relative_path(bad)) << bad;
}

TEST(UpdateManifest, RoundTripAndRefusals) {
  const InstallManifest m{
      "com.varnimoth.desktop.prod", "1.2.0", "app-1.2.0", "varnimoth-desktop.exe", "app-1.1.0", "1.1.0", std::nullopt};
  // Formatting and then parsing must give back the current folder, the previous folder and the
  // previous version unchanged.
  const auto back = parse_manifest(format_manifest(m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->current, "app-1.2.0");
  EXPECT_EQ(back->previous, "app-1.1.0");
  EXPECT_EQ(back->previous_version, "1.1.0");

  // A manifest may never name a folder outside the installation, nor a bad version.
  for (const char* bad : {
           R"({"appId":"a","version":"1.0.0","current":"../elsewhere","program":"p"})",
           R"({"appId":"a","version":"1.0.0","current":"app-1.0.0","program":"sub/p"})",
           R"({"appId":"a","version":"1.0.0","current":"app-1.0.0","program":"p","previous":".."})",
           R"({"appId":"a","version":"1.0","current":"app-1.0.0","program":"p"})",
           R"({"appId":"a","version":"1.0.0","current":"app-1.0.0"})",
           R"({"appId":"a","version":"1.0.0","version":"2.0.0","current":"app-1.0.0","program":"p"})",
       })
    EXPECT_FALSE(parse_manifest(bad).has_value()) << bad;

  // previousVersion, which a switch writes from the checked version: one that
  // is no version reads as none (kept aside for the log), and the manifest
  // still reads; it is not written back.
  const std::string head =
      R"({"appId":"a","version":"1.2.0","current":"app-1.2.0","program":"p","previous":"app-1.1.0")";
  // Each value is refused as a version, including one carrying a CR/LF and a forged log line. The
  // manifest still parses, the raw text is kept in unreadable_previous_version, and
  // format_manifest then leaves previousVersion out.
  for (const std::string unreadable : {"1.1", "1.1.0\r\nFAKE-LINE result=ok", ""}) {
    SCOPED_TRACE(unreadable);
    // json::quote escapes the CR/LF, so the whole value reaches parse_manifest as one JSON string.
    const auto read = parse_manifest(head + R"(,"previousVersion":)" + json::quote(unreadable) + "}");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->previous, "app-1.1.0");
    EXPECT_EQ(read->previous_version, std::nullopt);
    EXPECT_EQ(read->unreadable_previous_version, unreadable);
    EXPECT_EQ(format_manifest(*read).find("previousVersion"), std::string::npos);
  }
}

// A feed holding a single release is refused as a whole when that release or any of its files is
// bad.
TEST(UpdateFeed, ReleasesAreCheckedWhole) {
  const std::string sha(64, 'A');
  const auto good = parse_feed(
      R"({"releases":[{"version":"1.1.0","files":[{"path":"daemon/varnimoth.exe","url":"u","size":3,"sha256":")" + sha +
      R"("}]}]})");
  ASSERT_TRUE(good.has_value()) << good.error();
  ASSERT_EQ(good->releases.size(), 1u);
  EXPECT_TRUE(good->skipped.empty());
  // A digest given as 64 'A' is stored as 64 'a'.
  EXPECT_EQ(good->releases.at(0).files.at(0).sha256,
            std::string(64, 'a'));  // kept lower-case, as the client reports it

  // An empty releases array, or no releases key at all, parses to a feed with no releases and no
  // error. Only non-empty feeds with no valid entry are refused.
  EXPECT_TRUE(parse_feed(R"({"releases":[]})")->releases.empty());
  EXPECT_TRUE(parse_feed(R"({})")->releases.empty());

  const auto file = [&](const std::string& path, const std::string& size, const std::string& digest) {
    return R"({"releases":[{"version":"1.1.0","files":[{"path":")" + path + R"(","url":"u","size":)" + size +
           R"(,"sha256":")" + digest + R"("}]}]})";
  };
  // Refused: a path leaving the folder or an absolute path, a negative or fractional size, a
  // digest that is too short or not hex, a non-semantic version, an empty file list, two paths
  // differing only in case ("A" and "a"), and a releases value that is an object.
  for (const auto& bad : {
           file("../evil.exe", "3", sha),
           file("/abs", "3", sha),
           file("a", "-3", sha),
           file("a", "3.0", sha),
           file("a", "3", "abc"),
           file("a", "3", std::string(64, 'g')),
           std::string(R"({"releases":[{"version":"latest","files":[]}]})"),
           std::string(R"({"releases":[{"version":"1.1.0","files":[]}]})"),
           std::string(R"({"releases":[{"version":"1.1.0","files":[{"path":"A","url":"u","size":1,"sha256":")") + sha +
               R"("},{"path":"a","url":"u","size":1,"sha256":")" + sha + R"("}]}]})",
           std::string(R"({"releases":{}})"),
       })
    EXPECT_FALSE(parse_feed(bad).has_value()) << bad;
}

// A bad entry among others is dropped with a reason in `skipped`, and the valid ones are kept in
// feed order.
TEST(UpdateFeed, ABadEntryIsSkippedAndTheOthersKept) {
  const std::string sha(64, 'a');
  const auto entry = [&](const std::string& version, const std::string& path) {
    return R"({"version":")" + version + R"(","files":[{"path":")" + path + R"(","url":"u","size":3,"sha256":")" + sha +
           R"("}]})";
  };
  // The two good entries cover a plain release and a pre-release whose file sits in a subfolder.
  const std::string good1 = entry("0.2.0", "p"), good2 = entry("0.3.0-rc.1", "daemon/p");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> kept;
    std::vector<std::string> skipped;  // empty with `kept` empty: refused
    std::string refusal{};
  } cases[] = {
      {"old bad path",
       {entry("0.0.1", "../x"), good1},
       {"0.2.0"},
       {"release 0.0.1: file path leaves the release folder"}},
      {"newer bad entry",
       {good1, entry("0.4.0", "a//b")},
       {"0.2.0"},
       {"release 0.4.0: file path leaves the release folder"}},
      {"no version", {R"({"files":[]})", good1, good2}, {"0.2.0", "0.3.0-rc.1"}, {"release: `version` is missing"}},
      {"not an object", {"7", good2}, {"0.3.0-rc.1"}, {"a release must be an object"}},
      {"bad version and no files",
       {R"({"version":"latest","files":[]})", R"({"version":"1.0.0","files":[]})", good1},
       {"0.2.0"},
       {"release latest: version is not a semantic version", "release 1.0.0: `files` must be a non-empty array"}},
      {"a file without its hash or size, a version of another type",
       {R"({"version":"1.0.0","files":[{"path":"p","url":"u","size":3}]})",
        R"({"version":"1.0.1","files":[{"path":"p","url":"u","sha256":")" + sha + R"("}]})", R"({"version":2})", good1},
       {"0.2.0"},
       {"release 1.0.0 p: `sha256` is missing", "release 1.0.1 p: `size` is missing",
        "release: `version` must be a string"}},
      {"all bad",
       {entry("0.0.1", "../x"), R"({"version":"1.0.0","files":[]})"},
       {},
       {},
       "update feed has no valid release: release 0.0.1: file path leaves the release folder; "
       "release 1.0.0: `files` must be a non-empty array"},
  };
  // Each case's entries are joined with commas into one releases array before parsing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"releases":[)";
    for (std::size_t i = 0; i < c.entries.size(); ++i) text += (i ? "," : "") + c.entries[i];
    const auto feed = parse_feed(text + "]}");
    // With no entry kept, the error is the prefix followed by every skip reason, joined with "; ",
    // as in the "all bad" case.
    if (c.kept.empty()) {
      ASSERT_FALSE(feed.has_value());
      EXPECT_EQ(feed.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(feed.has_value()) << feed.error();
    std::vector<std::string> kept;
    // Versions are collected in the order the feed gave them, so the check also fixes that order
    // ("0.2.0" before "0.3.0-rc.1").
    for (const auto& r : feed->releases) kept.push_back(r.version);
    EXPECT_EQ(kept, c.kept);
    // Skip reasons name the release version when it was readable, plus the file path for a file
    // fault, and they follow the entries' order.
    EXPECT_EQ(feed->skipped, c.skipped);
  }
}

TEST(UpdatePending, RoundTripWithoutUrls) {
  Release r{"1.3.0-rc.1", {{"varnimoth-desktop.exe", "http://x/y", 10, std::string(64, '0')}}};
  const auto text = format_pending(r);
  EXPECT_EQ(text.find("http://"), std::string::npos);
  const auto back = parse_pending(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->version, "1.3.0-rc.1");
  EXPECT_EQ(back->files.at(0).size, 10u);
}

}  // namespace
}  // namespace vdesk::update
