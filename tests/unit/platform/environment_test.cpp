// A child's environment from the inherited one: the window's connector
// commands set two variables over it as it stands; the host's connector also
// loses the program's own names and gets its entries in Windows' block order.
#include <gtest/gtest.h>

#include "platform/system.h"

namespace vdesk::platform {
namespace {

// Each row gives inherited pairs, a change and the exact entries expected. Set names replace every
// inherited entry whose name matches ignoring case. Removed names go only as whole names. Sorting
// compares whole upper-cased "NAME=value" entries, so "PROGRAMFILES(X86)=q" comes before
// "PROGRAMFILES=p", since '(' is below '='.
TEST(ChildEnvironment, BuiltFromTheInheritedPairs) {
  // These names are passed as removed in three rows, so "PORTS" and "PORT_X" stay while "port"
  // goes.
  const std::vector<std::string_view> reserved = {"PORT", "VARNIMOTH_PORT", "VARNIMOTH_ENV",
                                                  "VARNIMOTH_WORKER_OWNER_PID", "VARNIMOTH_DESKTOP_ELEVATED"};
  struct Case {
    const char* name;
    // Ordered pairs as inherited; duplicate names are allowed and both stay when the change leaves
    // their name alone.
    EnvPairs inherited;
    // An empty change keeps every inherited entry and its order, even reserved names.
    EnvironmentChange change;
    // Unsorted, set entries follow the kept inherited ones in set order: PATH, HOME, then
    // VARNIMOTH_ENV, VARNIMOTH_DESKTOP_BINARY.
    std::vector<std::string> entries;
  } cases[] = {
      {"nothing-changed-keeps-order-and-every-name",
       {{"PORT", "1"}, {"b", "2"}, {"VARNIMOTH_WORKER_OWNER_PID", "9"}, {"A", "1"}},
       {},
       {"PORT=1", "b=2", "VARNIMOTH_WORKER_OWNER_PID=9", "A=1"}},
      {"set-replaces-same-name-ignoring-case-then-follows-in-order",
       {{"PATH", "/bin"}, {"varnimoth_env", "old"}, {"HOME", "/h"}},
       {.set = {{"VARNIMOTH_ENV", "dev"}, {"VARNIMOTH_DESKTOP_BINARY", "/x/desk"}}, .removed = {}},
       {"PATH=/bin", "HOME=/h", "VARNIMOTH_ENV=dev", "VARNIMOTH_DESKTOP_BINARY=/x/desk"}},
      {"set-replaces-every-inherited-entry-of-its-name",
       {{"x", "1"}, {"Y", "0"}, {"X", "2"}},
       {.set = {{"X", "3"}}, .removed = {}},
       {"Y=0", "X=3"}},
      {"unset-duplicates-both-stay", {{"X", "1"}, {"X", "2"}}, {}, {"X=1", "X=2"}},
      {"whole-names-only",
       {{"VARNIMOTH_ENVIRONMENT", "c"}, {"PORTS", "a"}, {"PORT_X", "b"}, {"port", "1"}, {"Varnimoth_Env", "x"}},
       {.set = {{"VARNIMOTH_ENV", "p"}}, .removed = reserved},
       {"VARNIMOTH_ENVIRONMENT=c", "PORTS=a", "PORT_X=b", "VARNIMOTH_ENV=p"}},
      {"removed-ignoring-case-even-when-not-set",
       {{"varnimoth_worker_owner_pid", "9"}, {"VARNIMOTH_PORT", "2"}, {"Varnimoth_Desktop_Elevated", "1"}},
       {.set = {{"VARNIMOTH_ENV", ""}}, .removed = reserved},
       {"VARNIMOTH_ENV="}},
      {"sorted-by-whole-entry-upper-cased",
       {{"PATHEXT", ".EXE"},
        {"Path", "C:\\w"},
        {"PROGRAMFILES", "p"},
        {"PROGRAMFILES(X86)", "q"},
        {"_X", "u"},
        {"b", "2"},
        {"\xC3\x89T\xC3\x89", "e"},
        {"Z", "z"}},
       {.set = {}, .removed = {}, .sorted = true},
       {"b=2", "Path=C:\\w", "PATHEXT=.EXE", "PROGRAMFILES(X86)=q", "PROGRAMFILES=p", "Z=z", "_X=u",
        "\xC3\x89T\xC3\x89=e"}},
      {"sorted-set-among-inherited-equal-entries-keep-order",
       {{"a", "0"}, {"A", "0"}, {"varnimoth_env", "old"}, {"HOME", "/h"}},
       {.set = {{"VARNIMOTH_ENV", "prod"}, {"VARNIMOTH_DESKTOP_ELEVATED", "0"}}, .removed = reserved, .sorted = true},
       {"a=0", "A=0", "HOME=/h", "VARNIMOTH_DESKTOP_ELEVATED=0", "VARNIMOTH_ENV=prod"}},
  };
  for (const auto& c : cases) {
    // Labels a failing comparison with its row's name, since every row runs in this one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_with(c.inherited, c.change), c.entries);
  }
}

}  // namespace
}  // namespace vdesk::platform
