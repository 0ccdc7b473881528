// The keep-awake request's owner: it asks only for changes, and whatever it
// still holds is given up when it ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/keep_awake.h"
#include "platform/keep_awake_testing.h"

namespace vdesk::platform {
namespace {

// The requests made since `from` requests had been made.
std::vector<std::uint32_t> requests_since(std::size_t from) {
  const auto all = keep_awake_requests();
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

TEST(KeepAwake, AsksForChangesOnlyAndGivesUpWhatItHoldsWhenItEnds) {
  constexpr auto on = kKeepAwakeOn, off = kKeepAwakeOff;
  struct Case {
    const char* name;
    std::vector<bool> wanted;
    std::vector<std::uint32_t> while_held;  // after the wishes, before the owner ends
    std::vector<std::uint32_t> in_all;      // once it has ended
  };
  const Case cases[] = {
      {"never wanted", {}, {}, {}},
      {"wanted off only", {false, false}, {}, {}},
      {"wanted on", {true}, {on}, {on, off}},
      {"wanted on again and again", {true, true, true}, {on}, {on, off}},
      {"switched off before the end", {true, false}, {on, off}, {on, off}},
      {"switched on again", {true, false, true}, {on, off, on}, {on, off, on, off}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = keep_awake_requests().size();
    {
      KeepAwake keep_awake;
      for (const bool wanted : c.wanted) keep_awake.want(wanted);
      EXPECT_EQ(requests_since(before), c.while_held);
    }
    EXPECT_EQ(requests_since(before), c.in_all);
  }
}

// A way out that no one wrote a release for: a throw through the owner.
TEST(KeepAwake, GivenUpWhenAnExceptionLeavesItsScope) {
  const std::size_t before = keep_awake_requests().size();
  EXPECT_THROW(
      {
        KeepAwake keep_awake;
        keep_awake.want(true);
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(requests_since(before), (std::vector<std::uint32_t>{kKeepAwakeOn, kKeepAwakeOff}));
}

}  // namespace
}  // namespace vdesk::platform
