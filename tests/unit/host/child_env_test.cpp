/*
 * Checks how child_env_entries builds a child's environment from inherited pairs plus the
 * program's own variables. Reserved names are dropped ignoring case, the entries are sorted by
 * their upper-cased whole text, and each program variable appears once. environment_block then
 * lays the entries out as UTF-16, with a NUL after each entry and a second NUL at the end.
 */
#include <gtest/gtest.h>

#include "host/worker.h"
#include "platform/job.h"
#include "platform/system.h"

namespace vdesk::host {
namespace {

// Only exact reserved names are dropped, whatever their case. Names that merely share a prefix
// (PORTS, PORT_X, VARNIMOTH_ENVIRONMENT) are kept, and VARNIMOTH_ENV comes back from the "prod"
// argument.
TEST(ChildEnv, FiltersReservedNamesIgnoringCase) {
  const platform::EnvPairs inherited = {{"port", "1"},
                                        {"Varnimoth_Env", "x"},
                                        {"varnimoth_worker_owner_pid", "9"},
                                        {"VARNIMOTH_PORT", "2"},
                                        {"VARNIMOTH_DESKTOP_ELEVATED", "1"},
                                        {"PORTS", "a"},
                                        {"PORT_X", "b"},
                                        {"VARNIMOTH_ENVIRONMENT", "c"}};
  const auto entries = child_env_entries(inherited, "prod", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(entries,
            (std::vector<std::string>{"PORTS=a", "PORT_X=b", "VARNIMOTH_ENV=prod", "VARNIMOTH_ENVIRONMENT=c"}));
}

// Because the sort compares whole "NAME=value" text, "PROGRAMFILES(X86)=q" sorts before
// "PROGRAMFILES=p", since '(' is below '='. "a=0" and "A=1" tie once upper-cased, so their values
// decide the order. An empty environment name still yields "VARNIMOTH_ENV=".
TEST(ChildEnv, OrderComparesWholeEntriesUpperCased) {
  const platform::EnvPairs inherited = {
      {"PATHEXT", ".EXE"}, {"Path", "C:\\w"}, {"PROGRAMFILES", "p"}, {"PROGRAMFILES(X86)", "q"}, {"b", "2"},
      {"A", "1"},          {"a", "0"}};
  const auto entries = child_env_entries(inherited, "", "C:\\d.exe", 42, false);
  EXPECT_EQ(entries, (std::vector<std::string>{"a=0", "A=1", "b=2", "Path=C:\\w", "PATHEXT=.EXE", "PROGRAMFILES(X86)=q",
                                               "PROGRAMFILES=p", "VARNIMOTH_DESKTOP_BINARY=C:\\d.exe",
                                               "VARNIMOTH_DESKTOP_ELEVATED=0",
                                               "VARNIMOTH_ENV=", "VARNIMOTH_WORKER_OWNER_PID=42"}));
}

// The environment name always replaces the inherited one, while a nullopt binary path keeps the
// inherited value. Elevation true is written as "1".
TEST(ChildEnv, OneEntryPerProgramVariable) {
  const platform::EnvPairs inherited = {{"VARNIMOTH_DESKTOP_BINARY", "old"}, {"VARNIMOTH_ENV", "dev"}};
  // Without a supplied path the inherited one stays.
  EXPECT_EQ(
      child_env_entries(inherited, "prod", std::nullopt, std::nullopt, true),
      (std::vector<std::string>{"VARNIMOTH_DESKTOP_BINARY=old", "VARNIMOTH_DESKTOP_ELEVATED=1", "VARNIMOTH_ENV=prod"}));
  // With one, the supplied path replaces it.
  EXPECT_EQ(child_env_entries(inherited, "prod", "new", std::nullopt, std::nullopt),
            (std::vector<std::string>{"VARNIMOTH_DESKTOP_BINARY=new", "VARNIMOTH_ENV=prod"}));
}

TEST(ChildEnv, Utf16BlockLayout) {
  const auto block =
      platform::environment_block(child_env_entries({{"A", "1"}}, "prod", std::nullopt, std::nullopt, std::nullopt));
  // The length is 24 units: "A=1" (3), a NUL, "VARNIMOTH_ENV=prod" (18), and the two closing NULs.
  EXPECT_EQ(block, std::u16string(u"A=1\0VARNIMOTH_ENV=prod\0\0", 24));
  const auto wide = platform::environment_block(
      child_env_entries({{"N", "中\U0001F600"}}, "p", std::nullopt, std::nullopt, std::nullopt));
  // The emoji takes a surrogate pair, so "N=中😀" is 5 units. Adding a NUL, "VARNIMOTH_ENV=p" (15)
  // and two NULs gives 23.
  EXPECT_EQ(wide, std::u16string(u"N=中\U0001F600\0VARNIMOTH_ENV=p\0\0", 23));
}

}  // namespace
}  // namespace vdesk::host
