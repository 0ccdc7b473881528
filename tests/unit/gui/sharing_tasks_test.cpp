// The window's road to the elevated actions: its runs under SHARING_BUSY,
// the real executable as the elevated child, and the uninstall clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "gui/sharing_commands.h"
#include "lan_sharing/sharing_elevated.h"
#include "lan_sharing/sharing_record.h"
#include "unit/lan_sharing/sharing_fixture.h"

namespace vdesk::lan {
namespace {

namespace fs = std::filesystem;
using testing::FakeLauncher;
using testing::SharingWorld;

TEST(WindowSharing, ArgumentsAndReplies) {
  // `FakeLauncher` records each elevated launch's arguments in `seen`, in order; the runner it
  // hands out is what the tasks use.
  SharingWorld w("window");
  w.record(8080);
  FakeLauncher launcher;
  launcher.folder = w.root;
  const auto sys = w.system();

  ASSERT_TRUE(gui::sharing_enable_task(sys, launcher.runner()));
  ASSERT_TRUE(gui::sharing_disable_task(sys, launcher.runner()));
  ASSERT_TRUE(gui::sharing_start_iphlpsvc_task(sys, launcher.runner()));
  ASSERT_TRUE(purge_sharing_elevated(sys, launcher.runner()));
  using V = std::vector<std::string>;
  ASSERT_EQ(launcher.seen->size(), 4u);
  // `enable` passes a port other than the recorded 8080, while `disable` passes the recorded one.
  // `start-iphlpsvc` takes no deployment, and `purge` takes no port.
  EXPECT_EQ(launcher.seen->at(0).arguments, (V{"sharing", "enable", "--port", "9630", "--deployment", "devbox"}));
  EXPECT_EQ(launcher.seen->at(1).arguments, (V{"sharing", "disable", "--port", "8080", "--deployment", "devbox"}));
  EXPECT_EQ(launcher.seen->at(2).arguments, (V{"sharing", "start-iphlpsvc"}));
  EXPECT_EQ(launcher.seen->at(3).arguments, (V{"sharing", "purge", "--deployment", "devbox"}));

  // Exit 0: a status read here, whatever the child said; sharing may well be off.
  launcher.result = platform::ElevatedOutput{0, "{\"state\":\"ready\"}", "noise"};
  const auto status = gui::sharing_enable_task(sys, launcher.runner());
  ASSERT_TRUE(status);
  // A record file exists but no rules do, so the status read gives `RulesMissing`.
  EXPECT_EQ(status->state, SharingState::RulesMissing);  // the record exists, nothing else
  std::filesystem::remove(w.record_path());
  // With the record removed, the same call now reads as `Off`.
  EXPECT_EQ(gui::sharing_enable_task(sys, launcher.runner())->state, SharingState::Off);

  struct Case {
    platform::ElevatedOutput output;
    std::string error;
  };
  // A non-zero exit gives the trimmed stderr. When stderr is blank (stdout is never used), the
  // reply is a generic message with the exit code, negative ones included.
  const Case failures[] = {
      {{1, "", " 端口无效\n"}, "端口无效"},
      {{1, "stdout is not used", " \n"}, "管理员操作失败（exit 1）"},
      {{-5, "", ""}, "管理员操作失败（exit -5）"},
  };
  for (const auto& f : failures) {
    launcher.result = f.output;
    // `disable` and `purge` turn the child's output into errors in the same way.
    EXPECT_EQ(gui::sharing_disable_task(sys, launcher.runner()), std::unexpected(f.error));
    EXPECT_EQ(purge_sharing_elevated(sys, launcher.runner()), std::unexpected(f.error));
  }
  launcher.start_error = "已取消管理员授权";
  // A launch that fails to start returns its error text unchanged.
  EXPECT_EQ(gui::sharing_start_iphlpsvc_task(sys, launcher.runner()), std::unexpected(std::string("已取消管理员授权")));
}

TEST(WindowSharing, BusyRefusesASecondChange) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto first = std::async(std::launch::async, [&] {
    // The first change holds the busy claim while it blocks on the condition variable, so the
    // second attempt below runs while the claim is taken.
    return gui::with_sharing_busy([&]() -> gui::SharingReply {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      // Both waits are bounded by a minute, so a broken claim fails the test instead of hanging
      // it.
      cv.wait_for(lock, std::chrono::minutes(1), [&] { return release; });
      return std::unexpected(std::string("first declined"));
    });
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return entered; })) << "the first change never ran";
  }
  bool second_ran = false;
  // Refused at once, without running its body; a direct `try_claim` fails too.
  EXPECT_EQ(gui::with_sharing_busy([&]() -> gui::SharingReply {
              second_ran = true;
              return SharingStatus{};
            }),
            std::unexpected(std::string("正在切换共享状态，请稍候")));
  EXPECT_FALSE(gui::SharingBusyClaim::try_claim().has_value());
  EXPECT_FALSE(second_ran);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), std::unexpected(std::string("first declined")));  // unaffected

  // Cleared after a failure, and after a body that throws.
  EXPECT_TRUE(gui::with_sharing_busy([]() -> gui::SharingReply { return SharingStatus{}; }).has_value());
  EXPECT_THROW(gui::with_sharing_busy([]() -> gui::SharingReply { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto claim = gui::SharingBusyClaim::try_claim();
  EXPECT_TRUE(claim.has_value());
  // Moving the claim transfers it. Resetting the moved-from optional then releases nothing.
  auto moved = std::move(*claim);
  claim.reset();
  EXPECT_FALSE(gui::SharingBusyClaim::try_claim().has_value());  // the moved claim still holds it
}

// The whole road with the real executable as the elevated child (Wine runs
// it through the elevation call; Linux starts it directly).
TEST(WindowSharing, RealChildEnablesDisablesAndPurges) {
  SharingWorld w("real-child");
  w.file("iphlpsvc", "RUNNING");
  w.firewall_from_store = true;
  auto sys = w.system();
  const char* exe = std::getenv("VDESK_DESKTOP_EXE");
  // The variable must name the program's executable; its absolute path becomes `own_exe`. An empty
  // runner below makes the tasks start that real child.
  ASSERT_NE(exe, nullptr);
  sys.own_exe = [exe] { return std::optional<fs::path>(fs::absolute(exe)); };

  const auto enabled = gui::sharing_enable_task(sys, {});
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(enabled->state, SharingState::Ready);
  EXPECT_TRUE(enabled->enabled);

  const auto disabled = gui::sharing_disable_task(sys, {});
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->state, SharingState::Off);

  // The uninstall clean-up removes what an enable made.
  ASSERT_TRUE(gui::sharing_enable_task(sys, {}));
  ASSERT_TRUE(fs::exists(w.record_path()));
  // `purge` removes the record and empties both rule tables that the earlier enable filled.
  EXPECT_TRUE(purge_sharing_elevated(sys, {}));
  EXPECT_FALSE(fs::exists(w.record_path()));
  EXPECT_EQ(w.file("portproxy.tsv"), "");
  EXPECT_EQ(w.file("firewall-rules.tsv"), "");

  // With this file present, `enable` fails, and its error is exactly the file's text.
  w.file("fail-netsh-interface-add", "The requested operation requires elevation.");
  EXPECT_EQ(gui::sharing_enable_task(sys, {}),
            std::unexpected(std::string("The requested operation requires elevation.")));
}

}  // namespace
}  // namespace vdesk::lan
