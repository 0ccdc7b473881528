// The road to the elevated actions: the command line's relaunch, the
// window's runs under SHARING_BUSY and the uninstall clean-up.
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
#include "sharing_fixture.h"

namespace vdesk::lan {
namespace {

namespace fs = std::filesystem;
using testing::SharingWorld;

// A launcher that never elevates: it records what it was asked to start and
// "ends" at once, leaving the result it was given.
struct FakeLauncher {
  struct Seen {
    fs::path executable;
    std::vector<std::string> arguments;
  };
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::optional<platform::ElevatedOutput> result = platform::ElevatedOutput{0, "", ""};
  std::optional<std::string> start_error;
  fs::path folder;

  struct Ended final : platform::ElevatedProcess {
    std::optional<std::uint32_t> wait(std::chrono::milliseconds) override { return 0u; }
  };

  platform::ElevatedRunner runner() const {
    platform::ElevatedRunner r;
    r.start = [self = *this](const fs::path& exe, const std::vector<std::string>& args,
                             const std::optional<fs::path>&, const std::string&)
        -> std::expected<platform::StartedElevated, std::string> {
      self.seen->push_back({exe, args});
      if (self.start_error) return std::unexpected(*self.start_error);
      const auto path = self.folder / ("varnimoth-elevated-1-" + std::to_string(self.seen->size()) + ".json");
      if (self.result) {
        json::ObjectWriter w;
        w.integer("exitCode", self.result->exit_code).string("stdout", self.result->stdout_text).string("stderr", self.result->stderr_text);
        fakes::spit(path, w.finish());
      }
      return platform::StartedElevated{std::make_unique<Ended>(), path};
    };
    return r;
  }
};

TEST(SharingRelaunch, ArgumentsWithoutResultFile) {
  struct Case {
    std::vector<std::string> process_args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"/x/varnimoth-desktop", "sharing", "disable", "--result-file", "C:/t/r.json"}, {"sharing", "disable"}},
      {{"exe", "sharing", "--result-file=C:/t/r.json", "disable", "--port", "7"}, {"sharing", "disable", "--port", "7"}},
      {{"exe", "--deployment", "dev", "sharing", "--result-file", "a", "enable", "--result-file=b"},
       {"--deployment", "dev", "sharing", "enable"}},
      {{"exe", "sharing", "purge", "--Result-File", "a", "--result-filex"},
       {"sharing", "purge", "--Result-File", "a", "--result-filex"}},
      {{"exe", "sharing", "purge", "--result-file"}, {"sharing", "purge"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_arguments(c.process_args), c.want);
}

TEST(SharingRelaunch, NotElevatedRelaunchesAndRelays) {
  SharingWorld w("relaunch");
  platform::set_elevation_source([] { return false; });
  FakeLauncher launcher;
  launcher.folder = w.root;
  launcher.result = platform::ElevatedOutput{1, "", "端口无效\n"};
  const std::vector<std::string> argv{"/opt/v/varnimoth-desktop", "sharing", "disable", "--result-file", "/tmp/mine.json"};
  const auto ending = run_sharing_action(w.system(), {SharingAction::Kind::Disable, std::nullopt},
                                         fs::path("/tmp/mine.json"), argv, launcher.runner());
  EXPECT_EQ(ending, (ProcessEnding{1, "", "端口无效\n"}));
  ASSERT_EQ(launcher.seen->size(), 1u);
  EXPECT_EQ(launcher.seen->at(0).executable, w.own_exe);
  EXPECT_EQ(launcher.seen->at(0).arguments, (std::vector<std::string>{"sharing", "disable"}));
  EXPECT_FALSE(fs::exists("/tmp/mine.json"));
  EXPECT_FALSE(fs::exists(w.state / "calls.log"));  // nothing done in this process

  launcher.result = platform::ElevatedOutput{0, "out", ""};
  EXPECT_EQ(relaunch_elevated(w.system(), argv, launcher.runner()), (ProcessEnding{0, "out", ""}));

  launcher.start_error = "已取消管理员授权";
  EXPECT_EQ(relaunch_elevated(w.system(), argv, launcher.runner()), (ProcessEnding{1, "", "已取消管理员授权\n"}));

  auto sys = w.system();
  sys.own_exe = [] { return std::optional<fs::path>(); };
  const auto lost = relaunch_elevated(sys, argv, launcher.runner());
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_TRUE(lost.err.starts_with("找不到自身可执行文件：")) << lost.err;
  platform::set_elevation_source({});
}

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

TEST(WindowSharing, ArgumentsAndReplies) {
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
  EXPECT_EQ(launcher.seen->at(0).arguments, (V{"sharing", "enable", "--port", "9630", "--deployment", "devbox"}));
  EXPECT_EQ(launcher.seen->at(1).arguments, (V{"sharing", "disable", "--port", "8080", "--deployment", "devbox"}));
  EXPECT_EQ(launcher.seen->at(2).arguments, (V{"sharing", "start-iphlpsvc"}));
  EXPECT_EQ(launcher.seen->at(3).arguments, (V{"sharing", "purge", "--deployment", "devbox"}));

  // Exit 0: a status read here, whatever the child said; sharing may well be off.
  launcher.result = platform::ElevatedOutput{0, "{\"state\":\"ready\"}", "noise"};
  const auto status = gui::sharing_enable_task(sys, launcher.runner());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, SharingState::RulesMissing);  // the record exists, nothing else
  std::filesystem::remove(w.record_path());
  EXPECT_EQ(gui::sharing_enable_task(sys, launcher.runner())->state, SharingState::Off);

  struct Case {
    platform::ElevatedOutput output;
    std::string error;
  };
  const Case failures[] = {
      {{1, "", " 端口无效\n"}, "端口无效"},
      {{1, "stdout is not used", " \n"}, "管理员操作失败（exit 1）"},
      {{-5, "", ""}, "管理员操作失败（exit -5）"},
  };
  for (const auto& f : failures) {
    launcher.result = f.output;
    EXPECT_EQ(gui::sharing_disable_task(sys, launcher.runner()), std::unexpected(f.error));
    EXPECT_EQ(purge_sharing_elevated(sys, launcher.runner()), std::unexpected(f.error));
  }
  launcher.start_error = "已取消管理员授权";
  EXPECT_EQ(gui::sharing_start_iphlpsvc_task(sys, launcher.runner()), std::unexpected(std::string("已取消管理员授权")));
}

TEST(WindowSharing, BusyRefusesASecondChange) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto first = std::async(std::launch::async, [&] {
    return gui::with_sharing_busy([&]() -> gui::SharingReply {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return std::unexpected(std::string("first declined"));
    });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  bool second_ran = false;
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
  EXPECT_THROW(gui::with_sharing_busy([]() -> gui::SharingReply { throw std::runtime_error("x"); }), std::runtime_error);
  auto claim = gui::SharingBusyClaim::try_claim();
  EXPECT_TRUE(claim.has_value());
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
  EXPECT_TRUE(purge_sharing_elevated(sys, {}));
  EXPECT_FALSE(fs::exists(w.record_path()));
  EXPECT_EQ(w.file("portproxy.tsv"), "");
  EXPECT_EQ(w.file("firewall-rules.tsv"), "");

  w.file("fail-netsh-interface-add", "The requested operation requires elevation.");
  EXPECT_EQ(gui::sharing_enable_task(sys, {}), std::unexpected(std::string("The requested operation requires elevation.")));
}

}  // namespace
}  // namespace vdesk::lan
