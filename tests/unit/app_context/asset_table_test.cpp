/*
 * Checks the lookup layer below the serving code: asset_lookup, asset_get, asset_entries and
 * asset_script_hashes, applied to the fixture descriptor, to tables built by hand and to the large
 * generated web tree. The round-trip tests compare each stored entry with the file it came from.
 * The other tests fix that keys must match exactly, that empty or half-built tables yield nothing,
 * that streams which do not decode give no bytes, and that concurrent decoding on several threads
 * returns the right bytes. Script hashes are checked as one table-wide list rather than per page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "test_tables.h"
#include "varnimoth/app_context/testing/web_tree.h"

using namespace app_context_tests;

namespace {

// Sorting makes the comparison independent of the order in which the table lists its hashes.
std::vector<std::string> sorted_texts(const std::vector<ScriptHash>& hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.emplace_back(h.view());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(AssetTable, FixtureFolderRoundTrips) {
  const AssetDescriptor table = fixture_web_descriptor();
  std::set<std::string> keys;
  const auto entries = asset_entries(table);
  ASSERT_EQ(entries.size(), table.entry_count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path(entries[i].first);
    keys.insert(path);
    EXPECT_EQ(asset_lookup(table, path), i) << path;  // entries come in index order
    // Dropping the leading "/" and building the path from a u8string makes the non-ASCII name
    // resolve as UTF-8.
    const std::u8string rel(path.begin() + 1, path.end());
    const auto source = read_file(fixture_dir() / std::filesystem::path(rel));
    ASSERT_TRUE(source) << path;
    const auto got = asset_get(table, path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes_of(*source)) << path;
  }
  // Dot-files, dot-folders and source maps stay out.
  EXPECT_EQ(keys,
            (std::set<std::string>{"/assets/KaTeX_Main-Regular-B22Nviop.woff2", "/assets/index-CVM278eZ.css",
                                   "/assets/index-Fx7_a-9Q.js", "/assets/worker.mjs", "/broken.html",
                                   "/docs/index.html", "/favicon.svg", "/index.html", "/pdfjs-viewer/LICENSE",
                                   "/pdfjs-viewer/VERSION", "/pdfjs-viewer/web/viewer.html", "/资料/说明 文档.txt"}));
  EXPECT_EQ(table.bucket_count, 3u);  // ceil(12 / 5)
}

TEST(AssetTable, ScriptHashesForScriptsOnlyAndNoPageOfItsOwn) {
  const AssetDescriptor table = fixture_web_descriptor();
  const std::vector<std::string> expected{"'sha256-kkdenavHUKmvz5TMGPtszOfwOoi3JYs6+1i4z1w8Rgc='",
                                          "'sha256-ns2rKpEHlYzDGSrmQ4dEkZqEOB+pKqJDrdP+Sjp7jzg='"};
  // The empty page and a path not in the table get the same two hashes as real pages, so the list
  // does not depend on the page asked for.
  for (const std::string_view page : {"/index.html", "/pdfjs-viewer/web/viewer.html", "", "/none"}) {
    const auto hashes = asset_script_hashes(table, page);
    EXPECT_EQ(sorted_texts(hashes), expected) << page;
    for (const auto& h : hashes) EXPECT_EQ(h.kind, ScriptHashKind::script);
  }
  // The page-hash table is empty, yet it carries the same key as the main table.
  EXPECT_EQ(table.page_hashes.bucket_count, 0u);
  EXPECT_EQ(table.page_hashes.entry_count, 0u);
  EXPECT_EQ(table.page_hashes.key, table.key);
}

TEST(AssetTable, LookupNeedsTheExactKey) {
  const AssetDescriptor table = fixture_web_descriptor();
  ASSERT_TRUE(asset_get(table, "/index.html"));
  // Lookup does no normalising: a change of case, a missing or extra slash, a trailing space or
  // percent-encoding all miss.
  for (const std::string_view key : {"index.html", "/Index.html", "/index.htm", "/index.html/", "/index.html ", "", "/",
                                     "//index.html", "/assets", "/资料/说明%20文档.txt"})
    EXPECT_FALSE(asset_get(table, key)) << key;
}

TEST(AssetTable, EmptyTableFindsNothing) {
  // With zero buckets and zero entries, every query comes back empty.
  const AssetDescriptor no_buckets{nullptr, 0, nullptr, 0, 7, nullptr, 0, {nullptr, 0, nullptr, 0, 7}};
  EXPECT_FALSE(asset_lookup(no_buckets, "/index.html"));
  EXPECT_FALSE(asset_get(no_buckets, "/index.html"));
  EXPECT_TRUE(asset_entries(no_buckets).empty());
  EXPECT_TRUE(asset_script_hashes(no_buckets, "/index.html").empty());

  // Buckets without entries, and entries without buckets.
  const IndexBucket bucket{0, 0};
  const AssetEntry entry{"/a", 2, nullptr, 0};
  // A bucket that lists no entry, and an entry that no bucket points to: lookup misses in both
  // cases.
  EXPECT_FALSE(asset_lookup(AssetDescriptor{&bucket, 1, nullptr, 0, 7, nullptr, 0, {}}, "/a"));
  EXPECT_FALSE(asset_lookup(AssetDescriptor{nullptr, 0, &entry, 1, 7, nullptr, 0, {}}, "/a"));
}

TEST(AssetTable, StreamsThatDoNotDecodeGiveNothing) {
  const std::string good = fixture_stream("/index.html");
  ASSERT_FALSE(good.empty());
  // A valid stream, text that is not a stream, the first half of a valid stream and an empty
  // stream; only the first gives bytes.
  HandTable t({{"/good", good},
               {"/garbage", "this is not a brotli stream at all"},
               {"/truncated", good.substr(0, good.size() / 2)},
               {"/empty", ""}});
  ASSERT_TRUE(t.placed());
  const auto table = t.descriptor();
  EXPECT_EQ(asset_get(table, "/good"), bytes_of(*read_file(fixture_dir() / "index.html")));
  EXPECT_FALSE(asset_get(table, "/garbage"));
  EXPECT_FALSE(asset_get(table, "/truncated"));
  EXPECT_FALSE(asset_get(table, "/empty"));
}

TEST(AssetTable, GeneratedTreeRoundTripsOnSeveralThreads) {
  const AssetDescriptor table = generated_tree_descriptor();
  const auto files = varnimoth::app_context::testing::generate_web_tree();
  // The input is what it claims to be: a few hundred files, several megabytes.
  std::size_t total = 0, scripts = 0;
  for (const auto& f : files) {
    total += f.bytes.size();
    // The bool adds one for each .js or .mjs file, which gives the expected script-hash count.
    scripts += f.path.ends_with(".js") || f.path.ends_with(".mjs");
  }
  ASSERT_GT(files.size(), 300u);
  ASSERT_GT(total, 5'000'000u);

  ASSERT_EQ(table.entry_count, files.size());
  // (n + 4) / 5 is n / 5 rounded up, as with the fixture's 12 entries in 3 buckets.
  EXPECT_EQ(table.bucket_count, (files.size() + 4) / 5);
  EXPECT_EQ(table.script_hash_count, scripts);
  for (const auto& h : asset_script_hashes(table, "/index.html")) {
    // 53 = 8 characters for 'sha256- + 44 base64 characters of a 32-byte digest + 1 closing quote.
    EXPECT_EQ(h.text_len, 53u);
    EXPECT_TRUE(h.view().starts_with("'sha256-") && h.view().ends_with("='"));
  }

  // Each thread decodes every file; the decoders share nothing.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < files.size(); ++i) {
        // The offset t * 97 starts each thread at a different file, while each thread still visits
        // every index once.
        const auto& f = files[(i + t * 97) % files.size()];
        const auto got = asset_get(table, "/" + f.path);
        // A missing result, a wrong size or differing bytes each count as a mismatch; the counter
        // is atomic because all four threads add to it.
        if (!got || got->size() != f.bytes.size() || std::memcmp(got->data(), f.bytes.data(), f.bytes.size()) != 0)
          ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
