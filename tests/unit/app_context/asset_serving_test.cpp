/*
 * Drives serve_embedded_asset over the fixture descriptor and over small hand-built tables,
 * capturing the debug and error lines it writes to the AssetLog. The cases pin down how a request
 * becomes a key: percent-decoding, dropping one leading and one trailing "/", then trying the path
 * itself, the path plus ".html", the path plus "/index.html" and finally "index.html", with one
 * debug line for each fallback taken. Other tests fix the media type chosen, the single policy
 * header on every response, how control characters and non-UTF-8 bytes appear in log lines, and
 * what happens when a stored stream does not decode or no entry page can be served.
 */
#include <gtest/gtest.h>

#include "test_tables.h"
#include "varnimoth/app_context/asset_serving.h"

using namespace app_context_tests;

namespace {

struct Served {
  std::expected<EmbeddedResponse, std::string> response;
  std::vector<std::string> debug;
  std::vector<std::string> errors;
};

// Each call gets a fresh Served, so its vectors hold only this request's lines; the lambdas
// capture s by reference and are used only during this call.
Served serve(const AssetDescriptor& table, std::string_view path) {
  Served s;
  AssetLog log{[&](std::string_view line) { s.debug.emplace_back(line); },
               [&](std::string_view line) { s.errors.emplace_back(line); }};
  s.response = serve_embedded_asset(AssetTable(table), path, log);
  return s;
}

std::string body_text(const EmbeddedResponse& r) { return {r.body.begin(), r.body.end()}; }

// The three lines of a path that ends at the entry page.
std::vector<std::string> all_missed(const std::string& path) {
  const std::string head = "Asset `" + path + "` not found; fallback to ";
  // For "a/b" this gives "…fallback to a/b.html", "…a/b/index.html" and then "…index.html"; the
  // logged name is the request after decoding and slash trimming.
  return {head + path + ".html", head + path + "/index.html", head + "index.html"};
}

}  // namespace

TEST(ServeEmbeddedAsset, FallbackChain) {
  struct Case {
    std::string request;
    std::string served;
    std::vector<std::string> debug;
  };
  // Worked example: "/docs/" loses its trailing slash, so "docs" misses and docs.html is tried,
  // which also misses, and then docs/index.html is found, giving two debug lines. An empty request
  // or "/" goes to the entry page with no line at all, and a leading "%2F" counts as the leading
  // slash once it is decoded.
  const Case cases[] = {
      {"", "/index.html", {}},
      {"/", "/index.html", {}},
      {"index.html", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"/assets/index-Fx7_a-9Q.js", "/assets/index-Fx7_a-9Q.js", {}},
      {"/assets/index-Fx7_a-9Q.js/", "/assets/index-Fx7_a-9Q.js", {}},
      {"/pdfjs-viewer/web/viewer.html", "/pdfjs-viewer/web/viewer.html", {}},
      {"/pdfjs-viewer/web/viewer",
       "/pdfjs-viewer/web/viewer.html",
       {"Asset `pdfjs-viewer/web/viewer` not found; fallback to pdfjs-viewer/web/viewer.html"}},
      {"/docs/",
       "/docs/index.html",
       {"Asset `docs` not found; fallback to docs.html", "Asset `docs` not found; fallback to docs/index.html"}},
      {"/no/such/page", "/index.html", all_missed("no/such/page")},
      // Percent-encoded names, "/" included, serve the same files.
      {"%2Fassets%2Findex-Fx7_a-9Q.js", "/assets/index-Fx7_a-9Q.js", {}},
      {"/assets%2Findex-Fx7_a-9Q.js", "/assets/index-Fx7_a-9Q.js", {}},
      {"/%E8%B5%84%E6%96%99/%E8%AF%B4%E6%98%8E%20%E6%96%87%E6%A1%A3.txt", "/资料/说明 文档.txt", {}},
      {"/资料/说明 文档.txt", "/资料/说明 文档.txt", {}},
      // Only one trailing "/" and one leading "/" are dropped.
      {"/assets/index-Fx7_a-9Q.js//", "/index.html", all_missed("assets/index-Fx7_a-9Q.js/")},
      {"//index.html", "/index.html", all_missed("/index.html")},
      // What the build step left out is not there.
      {"/assets/index-Fx7_a-9Q.js.map", "/index.html", all_missed("assets/index-Fx7_a-9Q.js.map")},
      {"/.notes", "/index.html", all_missed(".notes")},
  };
  const AssetDescriptor table = fixture_web_descriptor();
  for (const auto& c : cases) {
    const Served s = serve(table, c.request);
    // ASSERT stops at the first request that yields no response, and reports that request along
    // with the error.
    ASSERT_TRUE(s.response) << c.request << ": " << s.response.error();
    EXPECT_EQ(s.response->asset_path, c.served) << c.request;
    EXPECT_EQ(s.debug, c.debug) << c.request;
    // No request here reaches the error log, even those served only by the last fallback.
    EXPECT_TRUE(s.errors.empty());
  }
}

TEST(ServeEmbeddedAsset, ServesTheStoredBytes) {
  const AssetDescriptor table = fixture_web_descriptor();
  const Served font = serve(table, "/assets/KaTeX_Main-Regular-B22Nviop.woff2");
  ASSERT_TRUE(font.response);
  // The served font must equal the file on disk byte for byte, so binary content passes through
  // unchanged.
  EXPECT_EQ(font.response->body, bytes_of(*read_file(fixture_dir() / "assets/KaTeX_Main-Regular-B22Nviop.woff2")));

  // A page is text: byte sequences that are not UTF-8 are replaced.
  const Served page = serve(table, "/broken");
  ASSERT_TRUE(page.response);
  EXPECT_EQ(page.response->asset_path, "/broken.html");
  // Each invalid sequence in the stored page comes back as EF BF BD, the UTF-8 form of U+FFFD, and
  // the surrounding text is kept as it was.
  EXPECT_EQ(body_text(*page.response), "<!doctype html>\n<p>caf\xEF\xBF\xBD \xEF\xBF\xBD</p>\n");
}

TEST(ServeEmbeddedAsset, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Fx7_a-9Q.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-CVM278eZ.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/KaTeX_Main-Regular-B22Nviop.woff2", "font/woff2"},
      {"/pdfjs-viewer/LICENSE", "text/plain"},
      {"/资料/说明 文档.txt", "text/plain"},
  };
  const AssetDescriptor table = fixture_web_descriptor();
  for (const auto& [path, type] : cases) {
    const Served s = serve(table, path);
    ASSERT_TRUE(s.response) << path;
    EXPECT_EQ(s.response->mime_type, type) << path;
  }
  const std::uint8_t binary[] = {0x00, 0x01, 0xff};
  // With no known extension these bytes are typed application/octet-stream, and the extension
  // match ignores case, as /IMAGE.PNG shows.
  EXPECT_EQ(content_type_for("/data/blob", binary), "application/octet-stream");
  EXPECT_EQ(content_type_for("/IMAGE.PNG", binary), "image/png");
}

// Pages and scripts alike carry the policy: a worker's scripts take theirs from its own response.
TEST(ServeEmbeddedAsset, EveryResponseForbidsInlineAndForeignScripts) {
  const AssetDescriptor table = fixture_web_descriptor();
  for (const char* path : {"/", "/no/such/page", "/assets/worker.mjs", "/pdfjs-viewer/web/viewer.html"}) {
    const Served s = serve(table, path);
    ASSERT_TRUE(s.response) << path;
    // Exactly one header, the policy, whether the entry page, a fallback to it, a module script or
    // another page is served.
    ASSERT_EQ(s.response->headers.size(), 1u) << path;
    EXPECT_EQ(s.response->headers[0].name, "Content-Security-Policy");
    const std::string& policy = s.response->headers[0].value;
    // The policy must open with script-src 'self' and must allow neither inline scripts nor eval.
    EXPECT_TRUE(policy.starts_with("script-src 'self' ")) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos) << policy;
  }
}

TEST(ServeEmbeddedAsset, DecodedPathsAreLoggedSafely) {
  const AssetDescriptor table = fixture_web_descriptor();
  // Bytes that are not UTF-8 become U+FFFD.
  Served s = serve(table, "/caf%E9");
  ASSERT_TRUE(s.response);
  ASSERT_EQ(s.debug.size(), 3u);
  // A full miss gives three debug lines, and the first shows the undecodable byte %E9 as the
  // replacement character in both places it appears.
  EXPECT_EQ(s.debug[0], "Asset `caf\xEF\xBF\xBD` not found; fallback to caf\xEF\xBF\xBD.html");

  // A line feed in the request cannot start a log line of its own.
  s = serve(table, "/x%0D%0AAsset%20%60index.html%60%20found%1B%C2%85");
  ASSERT_TRUE(s.response);
  ASSERT_EQ(s.debug.size(), 3u);
  EXPECT_EQ(s.debug[2], "Asset `x\\r\\nAsset `index.html` found\\x1b\\u0085` not found; fallback to index.html");
  for (const auto& line : s.debug) EXPECT_EQ(line.find('\n'), std::string::npos);

  // "%" not followed by two hexadecimal digits stays as it is.
  EXPECT_EQ(percent_decode_lossy("100%25 %zz %4"), "100% %zz %4");
}

TEST(ServeEmbeddedAsset, DamagedStreamFallsThroughToTheNextFile) {
  const std::string page = fixture_stream("/docs/index.html");
  // HandTable builds a descriptor from pairs of path and stored stream; "damaged" does not decode,
  // and placed() must confirm the table was built.
  HandTable t({{"/guide", "damaged"}, {"/guide.html", page}, {"/index.html", fixture_stream("/index.html")}});
  ASSERT_TRUE(t.placed());
  const Served s = serve(t.descriptor(), "/guide");
  ASSERT_TRUE(s.response);
  EXPECT_EQ(s.response->asset_path, "/guide.html");
  // The damaged entry is logged exactly like a missing one, and then guide.html is served.
  EXPECT_EQ(s.debug, std::vector<std::string>{"Asset `guide` not found; fallback to guide.html"});
}

TEST(ServeEmbeddedAsset, WithoutIndexHtmlTheRequestFails) {
  const std::string js = fixture_stream("/assets/worker.mjs");
  // Two tables, one with no /index.html and one whose entry stream is damaged, must behave the
  // same way.
  for (const std::string_view missing_index : {"", "damaged stream"}) {
    std::vector<std::pair<std::string, std::string>> files{{"/app.js", js}};
    if (!missing_index.empty()) files.emplace_back("/index.html", std::string(missing_index));
    HandTable t(std::move(files));
    ASSERT_TRUE(t.placed());
    Served s = serve(t.descriptor(), "/settings%0A");
    ASSERT_FALSE(s.response);
    // All three fallbacks miss, so the call fails; the message names the decoded path with its
    // line feed escaped, and the same text goes to the error log.
    EXPECT_EQ(s.response.error(), "asset not found: settings\\n");
    EXPECT_EQ(s.errors, std::vector<std::string>{"asset not found: settings\\n"});
    EXPECT_EQ(s.debug.size(), 3u);

    // Other entries are still served; only requests that end at the missing entry page fail.
    s = serve(t.descriptor(), "/app.js");
    ASSERT_TRUE(s.response);
    EXPECT_EQ(s.response->asset_path, "/app.js");
  }
  // With no buckets or entries, an empty request goes straight to index.html, which is not there,
  // so the error names it.
  const AssetDescriptor empty{nullptr, 0, nullptr, 0, 0, nullptr, 0, {}};
  const Served s = serve(empty, "");
  ASSERT_FALSE(s.response);
  EXPECT_EQ(s.response.error(), "asset not found: index.html");
}
