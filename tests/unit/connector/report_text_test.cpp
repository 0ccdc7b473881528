#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "connector/report_text.h"

namespace vdesk::connector {
namespace {

TEST(ReportText, ExitCodesAreSigned) {
  EXPECT_EQ(exit_code_text(0), "0");
  EXPECT_EQ(exit_code_text(2), "2");
  EXPECT_EQ(exit_code_text(0x7fffffffu), "2147483647");
  EXPECT_EQ(exit_code_text(0x80000000u), "-2147483648");
  EXPECT_EQ(exit_code_text(0xC0000005u), "-1073741819");
}

TEST(ReportText, CommitSuffix) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"20261129165533-08a4b0a62c11", "08a4b0a62c11"},
      {"20261129165533-08A4B0A62C11", "08A4B0A62C11"},
      {"-08a4b0a62c11", "08a4b0a62c11"},
      {"x-08a4b0a62c1", std::nullopt},
      {"x-08a4b0a62c111", std::nullopt},
      {"x-08a4b0a62c1g", std::nullopt},
      {"08a4b0a62c11", std::nullopt},
      {"20261129165533-08a4b0a62c11-dirty", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, suffix] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(build_commit_suffix(text), suffix);
  }
}

}  // namespace
}  // namespace vdesk::connector
