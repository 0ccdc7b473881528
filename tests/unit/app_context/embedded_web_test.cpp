// The program's own asset table holds the web UI built from webapp/, never a stand-in page.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/build_info.h"
#include "test_tables.h"

using namespace app_context_tests;

namespace {

std::string text_of(const AssetDescriptor& table, const std::string& path) {
  const auto bytes = asset_get(table, path);
  // A missing or undecodable entry reads as empty text, which the tests below treat as a failure.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Every /assets/ script or style sheet a page names, each of which must be in the table.
std::vector<std::string> page_assets(const std::string& html) {
  // Captures paths in src= or href= values that start with /assets/ and end in .js or .css; other
  // references are not collected.
  static const std::regex ref(R"re((?:src|href)="(/assets/[^"]+\.(?:js|css))")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

}  // namespace

TEST(EmbeddedWeb, EntryPageLoadsTheBuiltApplication) {
  const AssetDescriptor table = embedded_asset_descriptor();
  const std::string index = text_of(table, "/index.html");
  ASSERT_FALSE(index.empty());
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index.find("<title>岚梭工坊</title>"), std::string::npos);
  const auto assets = page_assets(index);
  // An entry page that names no /assets/ script fails here, before any of the per-asset checks.
  ASSERT_FALSE(assets.empty()) << "the entry page loads no script: a stand-in page was embedded";
  bool build_id_found = false;
  for (const auto& path : assets) {
    const std::string body = text_of(table, path);
    EXPECT_FALSE(body.empty()) << path;
    // At least one referenced asset must contain the build id, which ties the embedded UI to this
    // build.
    build_id_found = build_id_found || body.find(vdesk::BUILD_ID) != std::string::npos;
  }
  EXPECT_TRUE(build_id_found) << "the web UI does not carry the program's build id " << vdesk::BUILD_ID;
}

TEST(EmbeddedWeb, PdfViewerWithItsCharacterMapsAndFonts) {
  const AssetDescriptor table = embedded_asset_descriptor();
  const std::string viewer = text_of(table, "/pdfjs-viewer/web/viewer.html");
  ASSERT_FALSE(viewer.empty());
  // Every asset the viewer page names, plus its character map, font and notice files, must have a
  // table entry; only presence is checked, not content.
  for (const auto& path : page_assets(viewer)) EXPECT_TRUE(asset_lookup(table, path)) << path;
  for (const char* path :
       {"/pdfjs-viewer/web/cmaps/UniGB-UCS2-H.bcmap", "/pdfjs-viewer/web/standard_fonts/FoxitSerif.pfb",
        "/pdfjs-viewer/LICENSE", "/pdfjs-viewer/VERSION", "/favicon.svg"})
    EXPECT_TRUE(asset_lookup(table, path)) << path;
}
