// The command line's road to the elevated actions: relaunched elevated, or
// run in place when already elevated.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "fakes/captured_stderr.h"
#include "fakes/hostile_text.h"
#include "gui/sharing_commands.h"
#include "lan_sharing/sharing_elevated.h"
#include "lan_sharing/sharing_record.h"
#include "sharing/sharing_command.h"
#include "sharing_fixture.h"

namespace vdesk::lan {
namespace {

namespace fs = std::filesystem;
using testing::FakeLauncher;
using testing::SharingWorld;

// Each case pairs a whole process argument list with what the elevated copy is to receive. The
// first element, the executable, is dropped, and every --result-file is removed with its value,
// whether that value is the next argument or follows an equals sign. Matching is exact and
// case-sensitive, so --Result-File and --result-filex stay, along with the argument after them. A
// trailing --result-file with no value is dropped on its own.
TEST(SharingRelaunch, ArgumentsWithoutResultFile) {
  struct Case {
    std::vector<std::string> process_args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"/x/varnimoth-desktop", "sharing", "disable", "--result-file", "C:/t/r.json"}, {"sharing", "disable"}},
      {{"exe", "sharing", "--result-file=C:/t/r.json", "disable", "--port", "7"},
       {"sharing", "disable", "--port", "7"}},
      {{"exe", "--deployment", "dev", "sharing", "--result-file", "a", "enable", "--result-file=b"},
       {"--deployment", "dev", "sharing", "enable"}},
      {{"exe", "sharing", "purge", "--Result-File", "a", "--result-filex"},
       {"sharing", "purge", "--Result-File", "a", "--result-filex"}},
      {{"exe", "sharing", "purge", "--result-file"}, {"sharing", "purge"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_arguments(c.process_args), c.want);
}

// Without elevation, run_sharing_action performs nothing itself. It starts the executable from the
// system's own_exe, not argv[0], with the relaunch arguments, and returns the elevated run's exit
// code and texts as they came.
TEST(SharingRelaunch, NotElevatedRelaunchesAndRelays) {
  SharingWorld w("relaunch");
  // The elevation source is process-wide, so each test that sets it clears it again with an empty
  // function before it ends.
  platform::set_elevation_source([] { return false; });
  FakeLauncher launcher;
  launcher.folder = w.root;
  launcher.result = platform::ElevatedOutput{1, "", "端口无效\n"};
  const std::vector<std::string> argv{"/opt/v/varnimoth-desktop", "sharing", "disable", "--result-file",
                                      "/tmp/mine.json"};
  const auto ending = run_sharing_action(w.system(), {SharingAction::Kind::Disable, std::nullopt},
                                         fs::path("/tmp/mine.json"), argv, launcher.runner());
  EXPECT_EQ(ending, (ProcessEnding{1, "", "端口无效\n"}));
  ASSERT_EQ(launcher.seen->size(), 1u);
  EXPECT_EQ(launcher.seen->at(0).executable, w.own_exe);
  EXPECT_EQ(launcher.seen->at(0).arguments, (std::vector<std::string>{"sharing", "disable"}));
  // The result file named on the command line is left alone in this process, and no fake system
  // program ran here.
  EXPECT_FALSE(fs::exists("/tmp/mine.json"));
  EXPECT_FALSE(fs::exists(w.state / "calls.log"));  // nothing done in this process

  launcher.result = platform::ElevatedOutput{0, "out", ""};
  EXPECT_EQ(relaunch_elevated(w.system(), argv, launcher.runner()), (ProcessEnding{0, "out", ""}));

  // A launcher that fails to start is still recorded as an attempt. Its text becomes standard
  // error with a newline added, under exit code 1.
  launcher.start_error = "已取消管理员授权";
  EXPECT_EQ(relaunch_elevated(w.system(), argv, launcher.runner()), (ProcessEnding{1, "", "已取消管理员授权\n"}));

  auto sys = w.system();
  // When the own executable cannot be found, relaunch_elevated ends with code 1 and standard error
  // starting with a fixed prefix.
  sys.own_exe = [] { return std::optional<fs::path>(); };
  const auto lost = relaunch_elevated(sys, argv, launcher.runner());
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_TRUE(lost.err.starts_with("找不到自身可执行文件：")) << lost.err;
  platform::set_elevation_source({});
}

// The relaunch relays the elevated run's error text, a system program's
// words as they came: on standard error one line, escaped and cut.
TEST(SharingRelaunch, TheRelayedErrorIsEscaped) {
  SharingWorld w("relay-hostile");
  platform::set_elevation_source([] { return false; });
  FakeLauncher launcher;
  launcher.folder = w.root;
  launcher.result = platform::ElevatedOutput{1, "", fakes::hostile_text() + "\n"};
  const auto ending = run_sharing_action(w.system(), {SharingAction::Kind::Enable, std::nullopt}, std::nullopt,
                                         {"/opt/v/varnimoth-desktop", "sharing", "enable"}, launcher.runner());
  platform::set_elevation_source({});
  const fs::path captured = w.root / "stderr.txt";
  int code = 0;
  {
    fakes::CapturedStderr stderr_file(captured);
    // relay_ending writes the ending to the process's streams and returns its exit code. The inner
    // scope restores standard error before the captured file is read.
    code = sharing::relay_ending(ending);
  }
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(fakes::escaped_and_cut(fakes::slurp(captured), fakes::kEscapedTextMost));
}

// With elevation reported true, the action runs in this process: the launcher is never asked to
// start anything, and the fake system programs log their calls.
TEST(SharingRelaunch, ElevatedRunsInPlace) {
  SharingWorld w("in-place");
  platform::set_elevation_source([] { return true; });
  FakeLauncher launcher;
  const auto ending = run_sharing_action(w.system(), {SharingAction::Kind::Disable, std::nullopt}, std::nullopt,
                                         {"exe", "sharing", "disable"}, launcher.runner());
  EXPECT_EQ(ending, (ProcessEnding{0, "", ""}));
  EXPECT_TRUE(launcher.seen->empty());
  EXPECT_FALSE(w.calls().empty());
  platform::set_elevation_source({});
}

}  // namespace
}  // namespace vdesk::lan
