// The developer-tools rule both page engines follow.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gui/shell/devtools.h"

namespace vdesk::shell {
namespace {

// Debug builds keep the tools whatever the variable says. Release builds enable them only when the
// variable is exactly "1", so unset, "0", empty, "true", " 1" and "11" all stay off.
TEST(Devtools, DebugBuildsKeepThemAndReleaseBuildsOpenThemOnlyWhenAsked) {
  struct Case {
    bool debug;
    std::optional<std::string> env;
    bool enabled;
  };
  const Case cases[] = {
      {true, std::nullopt, true},  {true, "0", true},    {false, std::nullopt, false}, {false, "1", true},
      {false, "0", false},         {false, "", false},   {false, "true", false},       {false, " 1", false},
      {false, "11", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(devtools_enabled_for(c.debug, c.env), c.enabled)
        << "debug=" << c.debug << " env=" << c.env.value_or("<unset>");
}

}  // namespace
}  // namespace vdesk::shell
