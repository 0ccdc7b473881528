// The update manager of an installation against a loopback feed: real files,
// real HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/log_text.h"
#include "fakes/hostile_text.h"
#include "support.h"
#include "update/update_manager.h"

namespace vdesk::update {
namespace {

using namespace testing;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fakes::scratch("manager");
    program = lay_out_installation(root, "1.0.0", "old program");
  }

  // 1.1.0 has just become current, 1.0.0 kept to fall back to; and the same
  // once the new copy has confirmed itself.
  static InstallManifest switched_to_next() {
    return {"com.varnimoth.desktop.prod", "1.1.0", "app-1.1.0", program_name(), "app-1.0.0", "1.0.0", std::nullopt};
  }
  static InstallManifest settled_on_next() {
    InstallManifest m = switched_to_next();
    m.previous.reset();
    m.previous_version.reset();
    return m;
  }

  std::unique_ptr<UpdateManager> open() {
    auto m = open_update_manager(program, FeedSource{feed.feed_url(), platform::make_http_client(), 5s});
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? std::move(*m) : nullptr;
  }

  // Release 1.1.0 with the program and the connector, both served.
  std::vector<FileSpec> serve_release(const std::string& program_bytes = "new program") {
    feed.put("p", program_bytes);
    feed.put("c", "new connector");
    return {{program_name(), "files/p", program_bytes.size(), fakes::sha256_hex(program_bytes)},
            {"daemon/varnimoth.exe", feed.file_url("c"), 13, fakes::sha256_hex("new connector")}};
  }

  fs::path pending_file() const { return root / "packages" / "pending.json"; }

  FeedServer feed;
  fs::path root;
  fs::path program;
};

TEST_F(ManagerTest, CheckFindsTheNewestReleaseAboveTheInstalledOne) {
  const auto files = serve_release();
  struct Case {
    std::vector<std::string> releases;
    std::optional<std::string> expected;
  } cases[] = {
      {{release_json("1.1.0", files), release_json("1.2.0", files), release_json("0.9.0", files)}, "1.2.0"},
      {{release_json("1.0.0", files)}, std::nullopt},  // equal
      {{release_json("0.9.9", files)}, std::nullopt},  // older
      {{}, std::nullopt},                              // empty feed
      {{release_json("1.0.0+rebuild", files), release_json("1.0.1-rc.1", files)}, "1.0.1-rc.1"},
  };
  auto m = open();
  ASSERT_TRUE(m);
  for (const auto& c : cases) {
    feed.set_feed(feed_json(c.releases));
    const auto r = m->check();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r ? std::optional((*r)->version) : std::nullopt, c.expected);
  }
}

TEST_F(ManagerTest, CheckFailsOnAnUnreachableOrBrokenFeed) {
  auto m = open();
  ASSERT_TRUE(m);
  const auto missing = m->check();  // the server answers 404
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "update feed unreachable: HTTP 404");
  feed.set_feed("{not json");
  EXPECT_FALSE(m->check().has_value());
  // A feed whose only release has a path leaving the staging folder offers nothing.
  feed.set_feed(feed_json({release_json("1.1.0", {{"../../evil.exe", "x", 1, std::string(64, '0')}})}));
  const auto evil = m->check();
  ASSERT_FALSE(evil.has_value());
  EXPECT_EQ(evil.error(), "update feed has no valid release: release 1.1.0: file path leaves the release folder");
}

TEST_F(ManagerTest, ABadEntryIsSkippedAndLoggedAndTheNewestGoodOneIsUsed) {
  const auto files = serve_release();
  const std::vector<FileSpec> evil = {{"../x", "files/p", 11, fakes::sha256_hex("new program")}};
  struct Case {
    const char* name;
    std::vector<std::string> releases;
    std::optional<std::string> expected;
    std::string logged;
  } cases[] = {
      {"old bad entry",
       {release_json("0.0.1", evil), release_json("1.1.0", files)},
       "1.1.0",
       "update feed: skipped release 0.0.1: file path leaves the release folder"},
      {"newest entry bad",
       {release_json("1.1.0", files), release_json("1.3.0", evil), release_json("1.2.0", files)},
       "1.2.0",
       "update feed: skipped release 1.3.0: file path leaves the release folder"},
      {"nothing newer",
       {release_json("0.9.0", files), release_json("2.0.0", evil)},
       std::nullopt,
       "update feed: skipped release 2.0.0: file path leaves the release folder"},
  };
  auto m = open();
  ASSERT_TRUE(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "updater.log");
    feed.set_feed(feed_json(c.releases));
    const auto r = m->check();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r ? std::optional((*r)->version) : std::nullopt, c.expected);
    EXPECT_EQ(fakes::slurp(root / "updater.log"), c.logged + "\n");
  }
  // The feed's own words in a skipped entry are escaped and cut as in
  // desktop.log: no forged line, no terminal escape, no reordered text.
  const std::string version = "1.0\x1b[31m\nupdated to 9.9.9\xe2\x80\xa8\xe2\x80\xae" + std::string(5000, '7');
  const std::string path =
      "a\xc2\x85"
      "b\xe2\x80\x8f.exe";
  struct Hostile {
    std::string release;
    std::string why;  // as the feed spells it
  };
  const Hostile hostile[] = {
      {release_json(R"(1.0\u001b[31m\nupdated to 9.9.9\u2028\u202e)" + std::string(5000, '7'), files),
       "release " + version + ": version is not a semantic version"},
      {release_json("1.2.0", {{path, "files/p", 11, "not hex"}}),
       "release 1.2.0 " + path + ": `sha256` must be 64 hexadecimal digits"},
  };
  for (const auto& h : hostile) {
    fs::remove(root / "updater.log");
    feed.set_feed(feed_json({h.release, release_json("1.1.0", files)}));
    const auto r = m->check();
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
    const std::string log = fakes::slurp(root / "updater.log");
    EXPECT_EQ(log, "update feed: skipped " + escape_log_text(h.why) + "\n");
    EXPECT_LE(log.size(), 600u);
  }
  // The release found past a bad entry downloads as any other.
  feed.set_feed(feed_json({release_json("0.0.1", evil), release_json("1.1.0", files)}));
  const auto found = m->check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  ASSERT_TRUE(m->download(**found).has_value());
  EXPECT_EQ(m->pending_version(), "1.1.0");
}

TEST_F(ManagerTest, DownloadChecksEveryFileAndRecordsThePendingUpdate) {
  feed.set_feed(feed_json({release_json("1.1.0", serve_release())}));
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pending_version(), std::nullopt);
  const auto found = m->check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto r = m->download(**found);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(fakes::slurp(root / "packages" / "1.1.0" / program_name()), "new program");
  EXPECT_EQ(fakes::slurp(root / "packages" / "1.1.0" / "daemon" / "varnimoth.exe"), "new connector");
  EXPECT_EQ(m->pending_version(), "1.1.0");
  // A new process opening the installation sees the same pending update.
  auto reopened = open_update_manager(program);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->pending_version(), "1.1.0");
  EXPECT_EQ((*reopened)->current_version(), "1.0.0");
}

TEST_F(ManagerTest, ADownloadThatDoesNotMatchTheFeedLeavesNothingPending) {
  struct Case {
    const char* name;
    std::function<void(std::vector<FileSpec>&)> spoil;
    const char* expected;
  } cases[] = {
      {"wrong sha", [](auto& f) { f[1].sha256 = std::string(64, '0'); }, "SHA-256 does not match"},
      {"wrong size", [](auto& f) { f[1].size += 1; }, "size 13, expected 14"},
      {"larger than said", [](auto& f) { f[1].size -= 1; }, "larger than the expected 12 bytes"},
      {"not found", [&](auto& f) { f[1].url = feed.file_url("nothing"); }, "HTTP 404"},
      {"truncated", [&](auto& f) { feed.cut("c"); }, "daemon/varnimoth.exe"},
      {"no program", [](auto& f) { f.erase(f.begin()); }, "has no varnimoth-desktop"},
      {"file scheme", [](auto& f) { f[1].url = "file:///etc/hostname"; }, "only http and https"},
      {"dot segments", [](auto& f) { f[1].url = "../files/c"; }, "relative URL leaves the feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = serve_release();
    c.spoil(files);
    feed.set_feed(feed_json({release_json("1.1.0", files)}));
    auto m = open();
    ASSERT_TRUE(m);
    const auto found = m->check();
    ASSERT_TRUE(found.has_value() && found->has_value());
    const auto r = m->download(**found);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_EQ(m->pending_version(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "packages" / "1.1.0"));
    // Nor an empty downloads folder.
    EXPECT_FALSE(fs::exists(root / "packages"));
    feed.cut("");
  }
}

// A server that sends far more than the feed's entry says: the download
// stops once it passes the entry's size and removes what it wrote.
TEST_F(ManagerTest, ADownloadStopsOnceItPassesTheEntrysSize) {
  auto files = serve_release();
  const std::uint64_t total = 64ull * 1024 * 1024;
  feed.stream_large("c", total);
  files[1].size = 1000;
  feed.set_feed(feed_json({release_json("1.1.0", files)}));
  auto m = open();
  ASSERT_TRUE(m);
  const auto r = m->download(**m->check());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("daemon/varnimoth.exe: the download is larger than the expected 1000 bytes"),
            std::string::npos)
      << r.error();
  EXPECT_LT(feed.sent.load(), total / 2);
  EXPECT_FALSE(fs::exists(root / "packages"));
  EXPECT_EQ(m->pending_version(), std::nullopt);
}

TEST_F(ManagerTest, ANewDownloadReplacesTheOldPendingOne) {
  feed.set_feed(feed_json({release_json("1.1.0", serve_release())}));
  auto m = open();
  ASSERT_TRUE(m->download(**m->check()).has_value());
  feed.set_feed(feed_json({release_json("1.2.0", serve_release("newer program"))}));
  ASSERT_TRUE(m->download(**m->check()).has_value());
  EXPECT_EQ(m->pending_version(), "1.2.0");
  EXPECT_FALSE(fs::exists(root / "packages" / "1.1.0"));
}

TEST_F(ManagerTest, ACopyThatIsNotTheInstallationsCurrentOneIsADevelopmentBuild) {
  const fs::path loose = fakes::scratch("loose") / program_name();
  fakes::spit(loose, "dev build");
  EXPECT_FALSE(open_update_manager(loose).has_value());

  // An old copy left behind after a swap does not count either.
  fakes::spit(root / "app-0.9.0" / program_name(), "old");
  EXPECT_FALSE(open_update_manager(root / "app-0.9.0" / program_name()).has_value());

  fakes::spit(root / "install.json", "{broken");
  EXPECT_FALSE(open_update_manager(program).has_value());
}

TEST_F(ManagerTest, ACopyConfirmsOnlyItsOwnSwitch) {
  const auto next = root / "app-1.1.0" / program_name();
  fakes::spit(next, "new program");
  const InstallManifest switched = switched_to_next(), settled = settled_on_next();
  const fs::path loose = fakes::scratch("loose-copy") / program_name();
  fakes::spit(loose, "dev build");
  struct Case {
    const char* name;
    InstallManifest manifest;
    fs::path program;
    bool confirmed;
    InstallManifest after;
  } cases[] = {
      {"the new copy", switched, next, true, settled},
      {"nothing waiting", settled, next, false, settled},
      {"the previous copy", switched, program, false, switched},
      {"no installed copy", switched, loose, false, switched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "updater.log");
    fakes::spit(root / "install.json", format_manifest(c.manifest));
    const auto r = confirm_running_copy(c.program);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.confirmed);
    EXPECT_EQ(fakes::slurp(root / "install.json"), format_manifest(c.after));
    EXPECT_EQ(fakes::slurp(root / "updater.log"), c.confirmed ? "copy app-1.1.0 runs\n" : "");
  }
  // A manifest that cannot be read names no installed copy.
  fakes::spit(root / "install.json", "{broken");
  EXPECT_EQ(confirm_running_copy(next).value_or(true), false);
  EXPECT_EQ(fakes::slurp(root / "install.json"), "{broken");
}

// The copy's name is install.json's: updater.log holds it escaped and cut as
// desktop.log would. So is why a confirm failed, which names the
// installation's folder; the caller gets that as it is, to write it escaped
// where it writes it.
TEST_F(ManagerTest, AConfirmedCopysNameIsLoggedEscaped) {
  InstallManifest hostile = switched_to_next();
  hostile.current = fakes::hostile_name();
  fakes::spit(root / "install.json", format_manifest(hostile));
  const auto r = confirm_running_copy(root / platform::path_from_utf8(hostile.current) / program_name());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fakes::escaped_and_cut(fakes::slurp(root / "updater.log"), fakes::kEscapedTextMost + 16));

  // A folder where the new manifest is written first: the write fails.
  const fs::path folder = fakes::scratch("manager-hostile") / platform::path_from_utf8(fakes::hostile_folder_name());
  fakes::spit(folder / "install.json", format_manifest(switched_to_next()));
  fakes::spit(folder / ("install.json." + std::to_string(platform::current_pid()) + ".tmp") / "in-the-way", "");
  const auto failed = confirm_running_copy(folder / "app-1.1.0" / program_name());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find(platform::path_to_utf8(folder)), std::string::npos) << failed.error();
  const std::string log = fakes::slurp(folder / "updater.log");
  EXPECT_EQ(log, "confirming the updated copy failed: " + escape_log_text(failed.error()) + "\n");
  EXPECT_TRUE(fakes::escaped_lines(log, fakes::kEscapedTextMost + 40));
}

// The updater reads the manifest while it waits for the new copy; a confirm
// that meets such a read waits it out, and the update is kept. One that
// cannot get through says why in updater.log, before the rollback does.
TEST_F(ManagerTest, AConfirmWaitsOutAReaderOfTheManifest) {
  const auto next = root / "app-1.1.0" / program_name();
  fakes::spit(next, "new program");
  const InstallManifest switched = switched_to_next(), settled = settled_on_next();
  const auto manifest = root / "install.json";
  auto temp = manifest;
  temp += "." + std::to_string(platform::current_pid()) + ".tmp";

  // Read as the updater reads it, and let go once the confirm has begun.
  fakes::spit(manifest, format_manifest(switched));
  auto reader = std::make_optional<std::ifstream>(manifest, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread lets_go([&] {
    (void)fakes::eventually([&] { return fs::exists(temp); });
    reader.reset();
  });
  const auto r = confirm_running_copy(next);
  lets_go.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(fakes::slurp(manifest), format_manifest(settled));
  EXPECT_EQ(fakes::slurp(root / "updater.log"), "copy app-1.1.0 runs\n");

#ifdef _WIN32
  // A reader that stays: the confirm gives up within its bound and logs why.
  fs::remove(root / "updater.log");
  fakes::spit(manifest, format_manifest(switched));
  reader.emplace(manifest, std::ios::binary);
  const auto held = confirm_running_copy(next);
  reader.reset();
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("write " + platform::path_to_utf8(manifest) + " failed: "), std::string::npos)
      << held.error();
  EXPECT_EQ(fakes::slurp(root / "updater.log"),
            "confirming the updated copy failed: " + escape_log_text(held.error()) + "\n");
  EXPECT_EQ(fakes::slurp(manifest), format_manifest(switched));
  EXPECT_FALSE(fs::exists(temp));
#endif
}

// A start of a copy the manifest names while its switch is unfinished hands
// the update to the updater, and updater.log says so with the copy's folder
// name (the program's own) escaped and cut as desktop.log would.
TEST_F(ManagerTest, AStartInAnUnfinishedSwitchHandsItToTheUpdater) {
  int folders = 0;
  const auto hand_over = [&](const std::string& copy) {
    // A folder each: the updater's stand-in may still be ending.
    const fs::path inst = fakes::scratch("hand-over-" + std::to_string(++folders));
    InstallManifest m = switched_to_next();
    m.current = copy;
    fakes::spit(inst / "install.json", format_manifest(m));
    fakes::spit(inst / platform::path_from_utf8(kUpdaterLock), "");
    // A program that ends at once stands in for the updater.
    fs::copy_file(fakes::fake_program("reg.exe"), updater_path(inst, exe_extension()));
    EXPECT_TRUE(hand_stopped_update_to_updater(inst / platform::path_from_utf8(copy) / program_name()));
    return fakes::slurp(inst / "updater.log");
  };
  EXPECT_EQ(hand_over("app-1.1.0"),
            "a start of app-1.1.0 found the update to 1.1.0 unfinished; the updater finishes it\n");
  const std::string hostile = hand_over(fakes::hostile_name());
  EXPECT_TRUE(hostile.starts_with("a start of " + escape_log_text(fakes::hostile_name()) + " found the update"))
      << hostile;
  EXPECT_TRUE(fakes::escaped_and_cut(hostile, fakes::kEscapedTextMost + 80));
}

// A download that fails leaves the earlier pending one as it was: its record
// and its files, whether the new one is another version or the same again.
TEST_F(ManagerTest, AFailedDownloadKeepsTheEarlierPendingOne) {
  feed.set_feed(feed_json({release_json("1.1.0", serve_release())}));
  auto m = open();
  ASSERT_TRUE(m->download(**m->check()).has_value());
  const auto before = fakes::slurp(pending_file());
  for (const char* version : {"1.2.0", "1.1.0"}) {
    SCOPED_TRACE(version);
    auto files = serve_release("newer program");
    files[1].sha256 = std::string(64, '0');
    feed.set_feed(feed_json({release_json(version, files)}));
    ASSERT_FALSE(m->download(**m->check()).has_value());
    EXPECT_EQ(m->pending_version(), "1.1.0");
    EXPECT_EQ(fakes::slurp(pending_file()), before);
    EXPECT_EQ(fakes::slurp(root / "packages" / "1.1.0" / program_name()), "new program");
    EXPECT_EQ(fakes::slurp(root / "packages" / "1.1.0" / "daemon" / "varnimoth.exe"), "new connector");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "packages"))
      names.push_back(platform::path_to_utf8(entry.path().filename()));
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"1.1.0", "pending.json"}));
  }
  // The same version again, whole: it takes the earlier one's place.
  feed.set_feed(feed_json({release_json("1.1.0", serve_release("program again"))}));
  ASSERT_TRUE(m->download(**m->check()).has_value());
  EXPECT_EQ(m->pending_version(), "1.1.0");
  EXPECT_EQ(fakes::slurp(root / "packages" / "1.1.0" / program_name()), "program again");
}

TEST_F(ManagerTest, ApplyNeedsAPendingUpdateAndTheUpdater) {
  auto m = open();
  EXPECT_FALSE(m->apply_after_exit(1).has_value());
  feed.set_feed(feed_json({release_json("1.1.0", serve_release())}));
  ASSERT_TRUE(m->download(**m->check()).has_value());
  const auto r = m->apply_after_exit(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("updater is missing"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vdesk::update
