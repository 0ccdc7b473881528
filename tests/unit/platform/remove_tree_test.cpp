// Removing a folder tree (or an empty folder) never reaches through a link
// into another folder; a file made executable keeps its other rights.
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

// Only an empty folder goes; anything else stays and is the error.
TEST(RemoveEmptyFolder, OnlyAnEmptyFolderGoes) {
  const auto dir = fakes::scratch("remove_empty_folder");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "full");
  ASSERT_FALSE(write_file(dir / "full" / "keep.txt", "keep"));
  ASSERT_FALSE(write_file(dir / "file.txt", "keep"));

  EXPECT_FALSE(remove_empty_folder(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  for (const char* stays : {"full", "file.txt"}) {
    EXPECT_TRUE(remove_empty_folder(dir / stays)) << stays;
    EXPECT_TRUE(fs::exists(dir / stays)) << stays;
  }
  EXPECT_TRUE(fs::exists(dir / "full" / "keep.txt"));
  EXPECT_TRUE(remove_empty_folder(dir / "never-there"));
  // A link never reaches what it names.
  if (!link_folder(dir / "full", dir / "link")) {
    (void)remove_empty_folder(dir / "link");
    EXPECT_TRUE(fs::exists(dir / "full" / "keep.txt"));
  }
}

TEST(MakeExecutable, AddsTheRightToRunAndKeepsTheRest) {
  const auto file = fakes::scratch("make_executable") / "program";
  ASSERT_FALSE(write_file(file, "#!/bin/sh\n"));
  const auto before = fs::status(file).permissions();
  EXPECT_FALSE(make_executable(file));
  const auto after = fs::status(file).permissions();
#ifndef _WIN32
  EXPECT_EQ(after, before | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
#else
  EXPECT_EQ(after & fs::perms::owner_write, before & fs::perms::owner_write);
#endif
  EXPECT_TRUE(make_executable(file.parent_path() / "never-there"));
}

}  // namespace
}  // namespace vdesk::platform
