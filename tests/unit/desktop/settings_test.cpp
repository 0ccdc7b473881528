/*
 * Tests reading and writing the desktop settings file, which holds the keepAwake and runAsAdmin
 * flags. A table pins which texts the parser accepts and what they yield. Saving must write exact
 * bytes through a temporary file renamed over the target and create missing folders. When a folder
 * cannot be made, or the temporary write or the rename fails, the error text is checked and the
 * old file must survive.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/settings.h"
#include "fakes/test_support.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopSettings, ReaderAcceptance) {
  using S = StoredDesktopSettings;
  struct Case {
    std::string text;
    // An empty optional means the text must be refused.
    std::optional<S> expected;
  };
  // Accepted forms are an object with optional boolean keys, where unknown keys are skipped and
  // null counts as absent, or an array of exactly two values in the order keepAwake, runAsAdmin.
  // Refused forms include non-boolean values, duplicate keys even with equal values, trailing
  // text, a second document, a byte order mark and empty input.
  const Case cases[] = {
      {R"({"keepAwake": true, "runAsAdmin": false})", S{true, false}},
      {"{\n  \"keepAwake\": false,\n  \"runAsAdmin\": true\n}\r\n\t ", S{false, true}},
      {R"({"keepAwake": false, "theme": {"x": [1, "y"]}})", S{false, std::nullopt}},
      {R"({"keepAwake": null})", S{}},
      {"{}", S{}},
      {"[true, null]", S{true, std::nullopt}},
      {"[false, true]", S{false, true}},
      {"[true]", std::nullopt},
      {"[true, false, true]", std::nullopt},
      {"{", std::nullopt},
      {"1", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"", std::nullopt},
      {R"({"keepAwake": "false"})", std::nullopt},
      {R"({"keepAwake": 0})", std::nullopt},
      {R"({"keepAwake": true, "keepAwake": true})", std::nullopt},
      {R"({"runAsAdmin": null, "runAsAdmin": false})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_desktop_settings(c.text), c.expected);
  }
}

TEST(DesktopSettings, SaveWritesExactBytesAndCreatesFolders) {
  const fs::path root = fakes::scratch("settings-save") / "a" / ".varnimoth-prod";
  ASSERT_TRUE(save_desktop_settings(root, true, false).has_value());
  const auto bytes = platform::read_file(root / "desktop-settings.json");
  ASSERT_TRUE(bytes.has_value());
  // Two-space indent and no trailing newline.
  EXPECT_EQ(*bytes, "{\n  \"keepAwake\": true,\n  \"runAsAdmin\": false\n}");
  EXPECT_EQ(load_desktop_settings(root), (StoredDesktopSettings{true, false}));

  // Overwrite in place; no temporary file is left behind.
  ASSERT_TRUE(save_desktop_settings(root, false, true).has_value());
  EXPECT_EQ(load_desktop_settings(root), (StoredDesktopSettings{false, true}));
  // Only the settings file remains, so the temporary file was renamed over it rather than left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(DesktopSettings, FolderThatCannotBeMadeGivesTheSystemsText) {
  // A file where the data root must go: the text is the system's alone, with
  // the system's own code (a Windows code on Windows).
  const fs::path base = fakes::scratch("settings-blocked");
  fs::create_directories(base);
  ASSERT_FALSE(platform::write_file(base / "file", "x"));
  const auto r = save_desktop_settings(base / "file" / ".varnimoth-prod", true, true);
  ASSERT_FALSE(r.has_value());
  // Repeating the same directory creation gives the very error code the save saw, so the texts can
  // be compared exactly.
  const std::error_code why = platform::make_directories(base / "file" / ".varnimoth-prod");
  ASSERT_TRUE(why);
  EXPECT_EQ(r.error(), platform::error_text(why));
  EXPECT_NE(r.error().find(" (os error " + std::to_string(why.value()) + ")"), std::string::npos) << r.error();
}

TEST(DesktopSettings, MissingFileReadsAsNone) {
  EXPECT_EQ(load_desktop_settings(fakes::scratch("settings-none")), std::nullopt);
}

TEST(DesktopSettings, FailedRenameNamesTargetAndKeepsOldFile) {
  const fs::path root = fakes::scratch("settings-fail");
  ASSERT_TRUE(save_desktop_settings(root, true, true).has_value());
  // A folder where the temporary file must go makes the write fail.
  const fs::path tmp = root / ("desktop-settings.json." + std::to_string(platform::current_pid()) + ".tmp");
  // The "blocker" child keeps the folder non-empty, so it cannot simply be replaced.
  fs::create_directories(tmp / "blocker");
  const auto r = save_desktop_settings(root, false, false);
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "write " + platform::path_to_utf8(root / "desktop-settings.json") + " failed: ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  // The earlier settings still load unchanged after the failed save.
  EXPECT_EQ(load_desktop_settings(root), (StoredDesktopSettings{true, true}));

  // The target itself being a folder fails the rename; the error names the target.
  const fs::path root2 = fakes::scratch("settings-fail2");
  // A non-empty folder at the target makes the final rename fail.
  fs::create_directories(root2 / "desktop-settings.json" / "x");
  const auto r2 = save_desktop_settings(root2, false, false);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().rfind("write " + platform::path_to_utf8(root2 / "desktop-settings.json") + " failed: ", 0), 0u)
      << r2.error();
  // The temporary file is removed after the rename fails.
  EXPECT_FALSE(fs::exists(root2 / ("desktop-settings.json." + std::to_string(platform::current_pid()) + ".tmp")));
}

}  // namespace
}  // namespace vdesk::desktop
