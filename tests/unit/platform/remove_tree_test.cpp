// Removing a folder tree never reaches through a link into another folder.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>

#include "fakes/test_support.h"
#include "platform/files.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

// The library has no folder links on Windows; the system call makes one.
std::error_code link_folder(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  constexpr DWORD kUnprivileged = 0x2;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) return {};
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return ec;
#endif
}

TEST(RemoveTree, TreeGoesLinksAreNotFollowed) {
  const auto dir = fakes::scratch("remove_tree/links");
  const auto outside = dir / "outside";
  fs::create_directories(outside / "inner");
  ASSERT_FALSE(write_file(outside / "keep.txt", "keep"));
  ASSERT_FALSE(write_file(outside / "inner" / "keep.txt", "keep"));

  const auto tree = dir / "tree";
  fs::create_directories(tree / "a" / "b");
  ASSERT_FALSE(write_file(tree / "a" / "b" / "file.txt", "x"));
  ASSERT_FALSE(write_file(tree / "top.txt", "x"));
  std::error_code linked = link_folder(outside, tree / "a" / "link");
  if (linked) GTEST_SKIP() << "no folder links here: " << linked.message();

  EXPECT_FALSE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));

  // A link given itself goes, its target stays; a missing path is success.
  ASSERT_FALSE(link_folder(outside, dir / "alone"));
  EXPECT_FALSE(remove_tree(dir / "alone"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alone")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_FALSE(remove_tree(dir / "never-there"));
  // A single file.
  EXPECT_FALSE(remove_tree(outside / "keep.txt"));
  EXPECT_FALSE(fs::exists(outside / "keep.txt"));
}

}  // namespace
}  // namespace vdesk::platform
