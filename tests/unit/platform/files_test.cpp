// The writes and copies that never leave a half-written destination, and the
// temporary names they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

using fakes::utf8;

TEST(Files, UniqueSuffix) {
  EXPECT_EQ(platform::unique_suffix_from(42, 0), "42-0");
  EXPECT_EQ(platform::unique_suffix_from(7, 1'700'000'000'123'456'789ull), "7-1700000000123456789");
  const auto s = platform::unique_suffix();
  EXPECT_EQ(s.rfind(std::to_string(platform::current_pid()) + "-", 0), 0u) << s;
}

// The one form of the temporary names, which the host's start-up sweep
// recognises; nothing of another form may be taken for one.
TEST(Files, CopyTempNames) {
  EXPECT_EQ(platform::copy_temp_name(platform::unique_suffix_from(42, 7)), ".42-7.tmp");
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {platform::copy_temp_name(platform::unique_suffix_from(4242, 1'765'000'000'123'456'789ull)), 4242u},
      {".0-0.tmp", 0u},
      {".4294967295-123456789012345678901234567890.tmp", 4294967295u},  // past 64 bits of nanoseconds
      {".4294967296-1.tmp", std::nullopt},                              // no process id
      {".42-.tmp", std::nullopt},
      {".-7.tmp", std::nullopt},
      {".42-7-1.tmp", std::nullopt},
      {".42-7.tmp.keep", std::nullopt},
      {"42-7.tmp", std::nullopt},
      {".42-7.TMP", std::nullopt},
      {".42-x7.tmp", std::nullopt},
      {". 42-7.tmp", std::nullopt},
      {".+42-7.tmp", std::nullopt},
      {".varnimoth-upgrade-42-7.tmp", std::nullopt},
      {"varnimoth.exe", std::nullopt},
      // Too short to hold both ends apart: the dot of ".tmp" is no start too.
      {".tmp", std::nullopt},
      {"..tmp", std::nullopt},
      {".-.tmp", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    // Each name in a buffer of exactly its size, so that a read past it shows (ASan).
    const std::vector<char> exact(name.begin(), name.end());
    EXPECT_EQ(platform::copy_temp_owner(std::string_view(exact.data(), exact.size())), owner) << name;
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicCopy, ReplacesAndFailsCleanly) {
  const auto dir = fakes::scratch("atomic_copy");
  const auto src = dir / "src.bin", dest = dir / "dest.bin";
  ASSERT_FALSE(platform::write_file(src, "new contents"));
  ASSERT_FALSE(platform::write_file(dest, "old"));

  ASSERT_TRUE(platform::atomic_copy(src, dest).has_value());
  EXPECT_EQ(platform::read_file(dest).value(), "new contents");
  EXPECT_EQ(platform::read_file(src).value(), "new contents");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dest.bin", "src.bin"}));

  // A non-empty folder in the way makes the rename fail after the copy.
  std::filesystem::create_directories(dir / "busy" / "inside");
  struct Case {
    std::filesystem::path src, dest;
  };
  const Case failures[] = {
      {dir / "missing.bin", dest},           // missing source: dest keeps its content
      {src, dir / "no-such-dir" / "x.bin"},  // missing folder: never created
      {src, dir / "busy"},                   // rename fails: the temporary file goes
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(utf8(c.dest));
    const auto r = platform::atomic_copy(c.src, c.dest);
    ASSERT_FALSE(r.has_value());
    const std::string prefix =
        "copy " + platform::path_text(c.src) + " -> " + platform::path_text(c.dest) + " failed: ";
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"busy", "dest.bin", "src.bin"}));
    EXPECT_EQ(platform::read_file(dest).value(), "new contents");
  }

  const auto root = platform::atomic_copy(src, dir.root_path());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), "no parent for " + platform::path_text(dir.root_path()));
}

// Either temporary name: the bytes arrive whole, and a failed rename leaves
// the target as it was and no temporary file behind.
TEST(Files, WriteAtomicallyReplacesAndFailsCleanly) {
  for (const auto temp : {TempName::numbered, TempName::unique}) {
    const auto dir = fakes::scratch(temp == TempName::unique ? "atomic_write_unique" : "atomic_write_numbered");
    const auto target = dir / "target.xml";
    ASSERT_TRUE(write_file_atomically(target, "old", temp).has_value());
    ASSERT_TRUE(write_file_atomically(target, "new", temp).has_value());
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target.xml"}));

    // A non-empty folder in the way makes the rename fail after the write.
    std::filesystem::create_directories(dir / "busy" / "inside");
    const auto r = write_file_atomically(dir / "busy", "bytes", temp);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("write " + path_to_utf8(dir / "busy") + " failed: ", 0), 0u) << r.error();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"busy", "target.xml"}));
  }
}

// A file that must be new: it appears whole, and whatever is already at its
// name (a file, a folder) stays as it was; no temporary file is left.
TEST(Files, WriteNewFileNeverReplaces) {
  const auto dir = fakes::scratch("write_new_file");
  const auto target = dir / "result.json";
  ASSERT_FALSE(write_new_file_atomically(target, "{\"exitCode\":0}\n"));
  EXPECT_EQ(read_file(target).value(), "{\"exitCode\":0}\n");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"result.json"}));

  const auto again = write_new_file_atomically(target, "other");
  EXPECT_TRUE(again);
  EXPECT_EQ(read_file(target).value(), "{\"exitCode\":0}\n");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"result.json"}));

  std::filesystem::create_directories(dir / "busy");
  EXPECT_TRUE(write_new_file_atomically(dir / "busy", "bytes"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "busy"));
  EXPECT_TRUE(write_new_file_atomically(dir / "missing" / "r.json", "bytes"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"busy", "result.json"}));
}

// The temporary file's data reaches the disk before the rename gives it the
// target's name, and the folder after the rename; a flush that fails fails
// the write before the rename, so the target is as it was.
TEST(Files, ReplaceFlushesBeforeTheRename) {
  const auto dir = fakes::scratch("replace_flush");
  const auto target = dir / "target.json", temp = dir / "target.json.tmp";
  ASSERT_FALSE(write_file(target, "old"));
  std::vector<std::string> steps;
  const auto& system = system_replace_steps();
  const ReplaceSteps recorded{[&](const std::filesystem::path& file) {
                                steps.push_back("flush " + utf8(file.filename()));
                                return system.flush_file(file);
                              },
                              [&](const std::filesystem::path& from, const std::filesystem::path& to) {
                                steps.push_back("rename " + utf8(from.filename()) + " " + utf8(to.filename()));
                                return system.rename(from, to);
                              },
                              [&](const std::filesystem::path& folder) {
                                steps.push_back("flush folder " + utf8(folder));
                                return system.flush_folder(folder);
                              }};
  const auto fill = [&](std::string_view bytes) {
    return [&, bytes]() -> std::expected<void, std::string> {
      steps.push_back("fill");
      if (const auto ec = write_file(temp, bytes)) return std::unexpected(error_text(ec));
      return {};
    };
  };

  ASSERT_TRUE(replace_through(temp, target, fill("new"), recorded).has_value());
  EXPECT_EQ(steps, (std::vector<std::string>{"fill", "flush target.json.tmp", "rename target.json.tmp target.json",
                                             "flush folder " + utf8(dir)}));
  EXPECT_EQ(read_file(target).value(), "new");

  const auto failure = std::make_error_code(std::errc::io_error);
  auto failing = recorded;
  failing.flush_file = [&](const std::filesystem::path& file) {
    steps.push_back("flush " + utf8(file.filename()));
    return failure;
  };
  steps.clear();
  const auto r = replace_through(temp, target, fill("newer"), failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), error_text(failure));
  EXPECT_EQ(steps, (std::vector<std::string>{"fill", "flush target.json.tmp"}));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target.json"}));

  // The system's own flushes: a file and a folder that are there, and a file
  // that is not.
  EXPECT_FALSE(flush_file(target));
  EXPECT_FALSE(flush_folder(dir));
  EXPECT_TRUE(is_not_found(flush_file(dir / "missing.json")));
#ifndef _WIN32
  // The folder itself is opened as a folder and flushed: a missing one, or a
  // file in its place, is an error. (Windows journals the rename instead.)
  EXPECT_TRUE(is_not_found(flush_folder(dir / "missing")));
  EXPECT_EQ(flush_folder(target), std::make_error_code(std::errc::not_a_directory));
#endif
}

// A reader that has the target open for a moment (the updater reads the
// manifest while it waits) keeps a rename over it out on Windows: the replace
// tries again until the reader lets go, within its limit; another error, or
// a reader that stays past the limit, is the answer at once.
TEST(Files, AReplaceWaitsForAReaderToLetGo) {
  const auto dir = fakes::scratch("replace_held");
  const auto target = dir / "install.json", temp = dir / "install.json.tmp";
  ASSERT_FALSE(write_file(target, "old"));
  ASSERT_FALSE(write_file(temp, "new"));
  auto reader = std::make_optional<std::ifstream>(target, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  fakes::FakeClock clock;
  auto lets_go = clock.clock();
  lets_go.sleep = [&](std::chrono::milliseconds d) {
    reader.reset();  // read, and closed
    clock.sleep(d);
  };
  EXPECT_FALSE(replace_file_when_free(temp, target, std::chrono::seconds(5), lets_go));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));
#ifdef _WIN32
  EXPECT_EQ(clock.sleeps().size(), 1u) << "the reader was met once";
#endif

  ASSERT_FALSE(write_file(temp, "newer"));
  reader.emplace(target, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  const auto held = replace_file_when_free(temp, target, std::chrono::milliseconds(300), clock.clock());
#ifdef _WIN32
  EXPECT_TRUE(is_held_open(held)) << held.message();
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_GE(clock.sleeps().size(), 2u);
#else
  EXPECT_FALSE(held);  // a rename goes through a reader here
#endif
  reader.reset();

  const auto before = clock.sleeps().size();
  const auto missing = replace_file_when_free(dir / "missing.tmp", target, std::chrono::seconds(5), clock.clock());
  EXPECT_TRUE(is_not_found(missing)) << missing.message();
  EXPECT_FALSE(is_held_open(missing));
  EXPECT_EQ(clock.sleeps().size(), before);
}

// The flush opens the copy itself, which keeps a read-only source's mode or
// attribute: such a source is copied all the same.
TEST(AtomicCopy, CopiesAReadOnlySource) {
  const auto dir = fakes::scratch("atomic_copy_read_only");
  const auto src = dir / "src.bin", dest = dir / "dest.bin";
  ASSERT_FALSE(write_file(src, "contents"));
  namespace fs = std::filesystem;
  fs::permissions(src, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto copied = atomic_copy(src, dest);
  fs::permissions(src, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(read_file(dest).value(), "contents");
  fs::permissions(dest, fs::perms::owner_write, fs::perm_options::add);
}

// A small file read from outside is a small regular file: anything else is
// refused at once, with words that say why, and nothing waits on a writer
// or reads a device without end.
TEST(Files, ReadFileTakesOnlyASmallRegularFile) {
  namespace fs = std::filesystem;
  const auto dir = fakes::scratch("read_small");
  const std::string at_limit(kSmallFileMost, 'x');
  ASSERT_FALSE(write_file(dir / "at-limit.json", at_limit));
  ASSERT_FALSE(write_file(dir / "over-limit.json", at_limit + "x"));
  ASSERT_FALSE(write_file(dir / "small.json", "{}"));
  fs::create_directory(dir / "folder.json");
  struct Case {
    std::string name;
    fs::path path;
    std::uintmax_t most;
    std::string refusal;  // empty: read whole
    std::string bytes = {};
  };
  std::vector<Case> cases = {
      {"small", dir / "small.json", kSmallFileMost, "", "{}"},
      {"at the limit", dir / "at-limit.json", kSmallFileMost, "", at_limit},
      {"over the limit", dir / "over-limit.json", kSmallFileMost, "file too large"},
      {"over a caller's own limit", dir / "small.json", 1, "file too large"},
      {"a caller's larger limit", dir / "over-limit.json", kAnyFileSize, "", at_limit + "x"},
      {"a folder", dir / "folder.json", kSmallFileMost, "not a regular file"},
  };
#ifdef _WIN32
  // A pipe that nobody writes, and a device.
  const std::wstring pipe_name = L"\\\\.\\pipe\\vdesk-read-small-" + std::to_wstring(GetCurrentProcessId());
  // Two instances: each of the two reads below takes one.
  HANDLE pipes[2];
  for (HANDLE& pipe : pipes) {
    pipe =
        CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  }
  cases.push_back({"a pipe", fs::path(pipe_name), kSmallFileMost, "not a regular file"});
  cases.push_back({"a device", fs::path(L"\\\\.\\NUL"), kSmallFileMost, "not a regular file"});
#else
  // A FIFO that nobody writes, and a link to a device without end.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  cases.push_back({"a FIFO", dir / "fifo.json", kSmallFileMost, "not a regular file"});
  cases.push_back({"a link to /dev/zero", dir / "zero.json", kSmallFileMost, "not a regular file"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read_file(c.path, c.most);
    if (c.refusal.empty()) {
      ASSERT_TRUE(bytes.has_value()) << error_text(bytes.error());
      EXPECT_TRUE(*bytes == c.bytes) << bytes->size();
      continue;
    }
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(error_text(bytes.error()), c.refusal);
    EXPECT_FALSE(is_not_found(bytes.error()));
    if (c.most != kSmallFileMost) continue;
    // The text reader says which file.
    const auto text = read_utf8_file(c.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text, "read " + path_text(c.path) + " failed: " + c.refusal);
    EXPECT_FALSE(text.error().missing);
  }
#ifdef _WIN32
  for (const HANDLE pipe : pipes) CloseHandle(pipe);
#endif
}

}  // namespace
}  // namespace vdesk::platform
