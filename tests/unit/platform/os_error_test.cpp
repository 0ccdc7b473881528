// The system's error texts and folder creation, on each target with its own codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "fakes/test_support.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS
constexpr std::uint32_t kNoPath = 3, kDenied = 5, kFileInTheWay = 183;
#else
constexpr bool kWindows = false;
constexpr std::uint32_t kNoPath = ENOENT, kDenied = EACCES, kFileInTheWay = ENOTDIR;
#endif

TEST(OsError, SystemMessageKeptWholeThenTheCode) {
  for (const std::uint32_t code : {kNoPath, kDenied, kFileInTheWay}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    const std::string message = text.substr(0, text.size() - suffix.size());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ');
    // Windows' messages are sentences: their full stop stays.
    if (kWindows) {
      EXPECT_EQ(message.back(), '.') << message;
    }
    // Both ways to ask give the same text.
    EXPECT_EQ(error_text(std::error_code(static_cast<int>(code), std::system_category())), text);
  }
  if (!kWindows) {
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  }
}

TEST(OsError, CodesOfTheCLibraryAreNoWindowsCodes) {
  const std::string text = error_text(std::make_error_code(std::errc::not_a_directory));
  if (kWindows) {
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  } else {
    EXPECT_EQ(text, os_error_text(ENOTDIR));
  }
}

TEST(OsError, CreateDirectoriesGivesTheSystemsOwnCode) {
  const fs::path root = fakes::scratch("create-directories");
  // A new chain, and again over what now exists.
  EXPECT_FALSE(make_directories(root / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_FALSE(make_directories(root / "a" / "b" / "c"));
  EXPECT_FALSE(make_directories(root / "a"));

  // A file where a folder must go: the system's code for that, with its message.
  fakes::spit(root / "file", "x");
  for (const fs::path& p : {root / "file", root / "file" / "sub", root / "file" / "sub" / "deeper"}) {
    SCOPED_TRACE(path_to_utf8(p));
    const std::error_code ec = make_directories(p);
    ASSERT_TRUE(ec);
    if (kWindows) {
      EXPECT_EQ(ec.category(), std::system_category());
    }
    EXPECT_EQ(static_cast<std::uint32_t>(ec.value()), kFileInTheWay);
  }

  // A drive that does not exist is a Windows code too, not a C library number.
  if (kWindows) {
    const std::error_code ec = make_directories(path_from_utf8("Q:\\no\\such\\drive"));
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(error_text(ec), os_error_text(static_cast<std::uint32_t>(ec.value())));
  }
}

}  // namespace
}  // namespace vdesk::platform
