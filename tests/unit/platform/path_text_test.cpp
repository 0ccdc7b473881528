// Path names as UTF-8 text: a name the system allows but that is not valid
// Unicode still becomes text, never an exception.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system.h"

namespace vdesk::platform {
namespace {

TEST(PathText, RoundTripAndNamesThatAreNotUnicode) {
  EXPECT_EQ(path_to_utf8(path_from_utf8("dir/数据 1.json")), "dir/数据 1.json");
#ifdef _WIN32
  // An unpaired surrogate, as NTFS allows.
  const std::filesystem::path odd(std::wstring(L"a") + wchar_t(0xD800) + L"b");
  EXPECT_EQ(path_to_utf8(odd),
            "a\xEF\xBF\xBD"
            "b");
#else
  // POSIX names are bytes; they pass unchanged.
  const std::filesystem::path odd(
      std::string("a\xFF"
                  "b"));
  EXPECT_EQ(path_to_utf8(odd),
            "a\xFF"
            "b");
#endif
}

}  // namespace
}  // namespace vdesk::platform
