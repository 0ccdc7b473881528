/*
 * Tests the asset packing step: file collection over a committed fixture and over temporary trees,
 * refusal of escaping, broken or looping links and of names that are not UTF-8, agreement of the
 * tool's SipHash and perfect-hash index with the program's own lookup formulas, script hashes,
 * repeatable output and the dependency file. TempTree gives each test a fresh folder in the system
 * temp directory with a "web" subfolder, and the folder around it serves as the outside target for
 * escaping links. Committed fixtures are found through VDESK_SOURCE_DIR, or the working directory
 * when it is unset.
 */
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "asset_pack.h"
#include "varnimoth/app_context/asset_table.h"
#include "varnimoth/app_context/siphash.h"

namespace fs = std::filesystem;
using namespace varnimoth::asset_pack;

namespace {

// Without the variable the fixture test only works when run from the source root.
fs::path source_dir() {
  const char* dir = std::getenv("VDESK_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

class TempTree {
 public:
  // The process id plus a per-process counter keeps folders distinct across concurrent test
  // processes and across trees in one process; remove_all clears leftovers from an earlier run
  // that had the same pid.
  TempTree() {
    root_ = fs::temp_directory_path() /
            ("vdesk-asset-pack-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "web");
  }
  ~TempTree() { fs::remove_all(root_); }
  fs::path web() const { return root_ / "web"; }
  // The parent of web(), a place outside the web folder to point links at.
  fs::path outside() const { return root_; }
  // Creates parent folders as needed; write errors are not checked here and show up later as wrong
  // content.
  void write(const fs::path& rel, const std::string& bytes) const {
    const fs::path p = web() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

 private:
  // Inline static, so every TempTree shares one counter.
  static inline int counter_ = 0;
  fs::path root_;
};

std::vector<std::string> keys_of(const std::vector<SourceFile>& files) {
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  return keys;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Keys are compared as bytes, so the multibyte UTF-8 key sorts after every ASCII key; no dot-file
// or .map key appears in the list.
TEST(CollectWebFiles, FixtureFolderSkipsDotFilesAndSourceMaps) {
  const auto files = collect_web_files(source_dir() / "app-context/testing/fixture-web");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(keys_of(*files), (std::vector<std::string>{
                                 "/assets/KaTeX_Main-Regular-B22Nviop.woff2",
                                 "/assets/index-CVM278eZ.css",
                                 "/assets/index-Fx7_a-9Q.js",
                                 "/assets/worker.mjs",
                                 "/broken.html",
                                 "/docs/index.html",
                                 "/favicon.svg",
                                 "/index.html",
                                 "/pdfjs-viewer/LICENSE",
                                 "/pdfjs-viewer/VERSION",
                                 "/pdfjs-viewer/web/viewer.html",
                                 "/资料/说明 文档.txt",
                             }));
}

TEST(CollectWebFiles, LinksInsideTheFolderAreFollowed) {
  TempTree t;
  t.write("index.html", "<p>");
  t.write("real/app.js", "x");
  // Link targets are relative to the link's own folder, so both resolve inside web; each file then
  // shows up under its link key as well as its real key.
  fs::create_symlink("real/app.js", t.web() / "alias.js");
  fs::create_directory_symlink("real", t.web() / "linked");
  const auto files = collect_web_files(t.web());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(keys_of(*files), (std::vector<std::string>{"/alias.js", "/index.html", "/linked/app.js", "/real/app.js"}));
}

TEST(CollectWebFiles, RefusesWhatMustNotBeEmbedded) {
  struct Case {
    const char* what;
    void (*make)(const TempTree&);
    const char* error_part;
  };
  // Each case adds one offending entry beside a valid index.html; only part of the error text is
  // matched, so a message may carry more detail.
  const Case cases[] = {
      {"file link leaving the folder",
       [](const TempTree& t) {
         std::ofstream(t.outside() / "secret.txt") << "secret";
         fs::create_symlink(t.outside() / "secret.txt", t.web() / "secret.txt");
       },
       "symbolic link leaves the web folder: /secret.txt"},
      {"folder link to the parent", [](const TempTree& t) { fs::create_directory_symlink("..", t.web() / "up"); },
       "symbolic link leaves the web folder: /up"},
      {"relative link escaping through a subfolder",
       [](const TempTree& t) {
         std::ofstream(t.outside() / "other.txt") << "x";
         fs::create_directories(t.web() / "sub");
         // From web/sub, "../.." reaches the tree root, which is outside web.
         fs::create_symlink("../../other.txt", t.web() / "sub" / "o.txt");
       },
       "symbolic link leaves the web folder: /sub/o.txt"},
      {"broken link", [](const TempTree& t) { fs::create_symlink("missing.js", t.web() / "gone.js"); },
       "broken symbolic link: /gone.js"},
      {"link loop",
       [](const TempTree& t) {
         fs::create_directories(t.web() / "a");
         // a/again points back at web itself, so following it would enter a again without end.
         fs::create_directory_symlink("..", t.web() / "a" / "again");
       },
       "symbolic link loop at /a/again"},
      {"name not UTF-8", [](const TempTree& t) { t.write("bad\xff.js", "x"); }, "file name is not valid UTF-8"},
  };
  // A fresh tree per case keeps one case's links from affecting the next.
  for (const auto& c : cases) {
    TempTree t;
    t.write("index.html", "<p>");
    c.make(t);
    const auto files = collect_web_files(t.web());
    ASSERT_FALSE(files) << c.what;
    EXPECT_NE(files.error().find(c.error_part), std::string::npos) << c.what << ": " << files.error();
  }
}

// An index.html only in a subfolder, or a hidden .index.html, does not satisfy the check; a folder
// that does not exist fails too.
TEST(CollectWebFiles, NeedsIndexHtmlAtTheTop) {
  TempTree t;
  t.write("docs/index.html", "<p>");
  t.write(".index.html", "<p>");
  const auto files = collect_web_files(t.web());
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().find("no index.html"), std::string::npos);
  EXPECT_FALSE(collect_web_files(t.web() / "nowhere"));
}

TEST(PathHash, AgreesWithTheProgramsSipHash) {
  // Two implementations: the build step uses the crypto library's, the program its own.
  std::string path;
  // Lengths 0 to 39 cross several 8-byte word boundaries; path grows by one letter after each
  // round, so the first round hashes the empty string.
  for (int len = 0; len < 40; ++len) {
    for (const std::uint64_t key : {0ULL, 1ULL, 0x0123456789abcdefULL, ~0ULL}) {
      const Hash128 tool = path_hash(key, path);
      const auto program = varnimoth::app_context::siphash13_128(0, key, path);
      EXPECT_EQ(tool.low, program.low) << len;
      EXPECT_EQ(tool.high, program.high) << len;
    }
    path += static_cast<char>('a' + len % 26);
  }
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotByTheProgramsFormula) {
  using varnimoth::app_context::IndexBucket;
  // Sizes around the bucket size of 5: 5 fills one bucket, 6 needs two, 11 needs three, and 808 is
  // a table of realistic size.
  for (const std::size_t n : {1u, 2u, 5u, 6u, 11u, 808u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/module-" + std::to_string(i) + ".js");
    const auto ph = build_perfect_hash(keys);
    ASSERT_TRUE(ph) << ph.error();
    // ceil(n / 5) in integers: n = 6 gives (6 + 4) / 5 = 2 buckets, and pairs holds two numbers
    // per bucket.
    const std::size_t buckets = (n + 4) / 5;
    ASSERT_EQ(ph->pairs.size(), buckets * 2);
    std::set<std::uint32_t> used;
    for (std::size_t i = 0; i < n; ++i) {
      // The slot is recomputed with the program's lookup functions rather than the builder's, so
      // the test fails if the two formulas drift apart.
      const auto h = varnimoth::app_context::index_hash(ph->key, keys[i]);
      const IndexBucket pair{ph->pairs[2 * varnimoth::app_context::index_bucket(h, buckets)],
                             ph->pairs[2 * varnimoth::app_context::index_bucket(h, buckets) + 1]};
      const std::uint32_t slot = varnimoth::app_context::index_slot(h, pair, n);
      EXPECT_EQ(slot, ph->slots[i]);
      used.insert(slot);
    }
    // n distinct slots for n keys: no two keys share a slot.
    EXPECT_EQ(used.size(), n);
    // Deterministic: the same keys give the same key and pairs.
    const auto again = build_perfect_hash(keys);
    EXPECT_EQ(again->key, ph->key);
    EXPECT_EQ(again->pairs, ph->pairs);
  }
}

TEST(ScriptHash, FormatAndScriptFiles) {
  // SHA-256 of empty input is a fixed digest; 53 characters are 8 for "'sha256-", 44 of Base64 and
  // the closing quote.
  const std::string empty = script_hash_text("");
  EXPECT_EQ(empty, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(empty.size(), 53u);
  EXPECT_TRUE(is_script("/assets/a.js"));
  EXPECT_TRUE(is_script("/pdfjs-viewer/build/pdf.mjs"));
  // Only the .js and .mjs endings count; .json, .cjs and a name merely ending in "js" without a
  // dot do not.
  EXPECT_FALSE(is_script("/assets/a.json"));
  EXPECT_FALSE(is_script("/assets/a.cjs"));
  EXPECT_FALSE(is_script("/assets/js"));
}

TEST(PackWebFolder, SameFolderGivesTheSameBytes) {
  TempTree t;
  t.write("index.html", "<!doctype html><title>x</title>");
  t.write("assets/a.js", std::string(5000, 'a'));
  for (int i = 0; i < 30; ++i)
    t.write("assets/m" + std::to_string(i) + ".mjs", "export const x = " + std::to_string(i));
  // Quality 11 and no dependency file.
  PackOptions options{t.web(), t.outside() / "out", "vdesk_test_table", "test_table", ObjectFormat::elf, 11, {}};
  const auto first = pack_web_folder(options);
  ASSERT_TRUE(first) << first.error();
  // index.html, a.js and 30 .mjs modules make 32 files, of which 31 are scripts.
  EXPECT_EQ(first->files, 32u);
  EXPECT_EQ(first->scripts, 31u);
  const std::string bin = slurp(options.out_dir / "vdesk_test_table.bin");
  const std::string cpp = slurp(options.out_dir / "vdesk_test_table.cpp");
  // A second run over the same folder must reproduce both outputs byte for byte.
  ASSERT_TRUE(pack_web_folder(options));
  EXPECT_EQ(slurp(options.out_dir / "vdesk_test_table.bin"), bin);
  EXPECT_EQ(slurp(options.out_dir / "vdesk_test_table.cpp"), cpp);
  // The generated source pulls in the data file through .incbin.
  EXPECT_NE(cpp.find(".incbin"), std::string::npos);
}

TEST(PackWebFolder, FailsWithoutIndexHtmlOrWithABadName) {
  TempTree t;
  t.write("app.js", "x");
  PackOptions options{t.web(), t.outside() / "out", "vdesk_test_table", "test_table", ObjectFormat::elf, 11, {}};
  // The first run fails for the missing index.html; the second fails because of the hyphenated
  // name even though index.html now exists.
  EXPECT_FALSE(pack_web_folder(options));
  t.write("index.html", "x");
  options.name = "bad-name";
  EXPECT_FALSE(pack_web_folder(options));
}

TEST(PackWebFolder, DependencyFileListsEveryFolderAndFile) {
  // A folder missing from the list would leave a removed or renamed file in the program.
  TempTree t;
  t.write("index.html", "x");
  t.write("a b/c#1.js", "x");
  t.write("a b/deep/d.css", "x");
  t.write("assets/.cache/e.js", "x");
  PackOptions options{t.web(),
                      t.outside() / "out",
                      "vdesk_test_table",
                      "test_table",
                      ObjectFormat::elf,
                      11,
                      t.outside() / "out" / "table.d"};
  ASSERT_TRUE(pack_web_folder(options));
  // The web folder is listed in its canonical form, so the expected text has to use the same form.
  const std::string web = fs::canonical(t.web()).generic_string();
  // Target, then folders (the root first), then files, each on a continuation line; the space and
  // "#" are escaped with a backslash, and assets is listed while assets/.cache and its file are
  // skipped.
  const std::string expected = fs::absolute(options.out_dir / "vdesk_test_table.cpp").generic_string() + ":" +
                               " \\\n  " + web + " \\\n  " + web + "/a\\ b" + " \\\n  " + web + "/a\\ b/deep" +
                               " \\\n  " + web + "/assets" + " \\\n  " + web + "/a\\ b/c\\#1.js" + " \\\n  " + web +
                               "/a\\ b/deep/d.css" + " \\\n  " + web + "/index.html\n";
  EXPECT_EQ(slurp(options.depfile), expected);

  // A backslash in a file name makes packing fail with an error about the dependency file.
  t.write("odd\\name.js", "x");
  const auto refused = pack_web_folder(options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("dependency file"), std::string::npos) << refused.error();
}
