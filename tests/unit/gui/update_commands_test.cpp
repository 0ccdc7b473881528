// The window's self-update commands with the connector, the clock and the
// layer replaced.
#include <gtest/gtest.h>

#include <map>

#include "gui/update_commands.h"

namespace vdesk::gui {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct FakeManager : update::UpdateManager {
  std::string current = "1.0.0";
  std::optional<std::string> pending;
  std::expected<std::optional<update::Release>, std::string> found = std::optional<update::Release>();
  std::expected<void, std::string> apply_result;
  mutable std::vector<std::string>* calls = nullptr;

  std::string current_version() const override { return current; }
  std::optional<std::string> pending_version() const override { return pending; }
  std::expected<std::optional<update::Release>, std::string> check() const override { return found; }
  std::expected<void, std::string> download(const update::Release& r) const override {
    calls->push_back("download " + r.version);
    return {};
  }
  std::expected<void, std::string> apply_after_exit(std::uint32_t pid) const override {
    calls->push_back("apply " + std::to_string(pid));
    return apply_result;
  }
};

// A window with a fake connector whose probe and task state follow a script.
struct Harness {
  std::map<std::string, std::string> env;
  connector::DaemonStatusProbe probe;
  std::function<bool(int pass)> healthy_at = [](int) { return false; };
  std::function<std::optional<std::string>(int pass)> task_at = [](int) { return std::optional<std::string>("Ready"); };
  std::expected<std::string, std::string> stop_result = std::string("stopped");
  bool dev_build = false;
  bool poisoned = false;
  FakeManager manager;
  std::vector<std::string> calls;
  std::chrono::steady_clock::time_point clock{};
  std::mutex lifecycle;
  int passes = 0;

  SelfUpdateDeps deps() {
    manager.calls = &calls;
    SelfUpdateDeps d;
    d.get_env = [this](std::string_view k) -> std::optional<std::string> {
      const auto it = env.find(std::string(k));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    d.inspect_local_daemon = [this] {
      auto p = probe;
      p.status_ok = healthy_at(passes);
      return p;
    };
    d.run_daemon_action = [this](const std::vector<std::string>& args, const std::string& label) {
      calls.push_back("action " + args.at(0) + " " + args.at(1) + " " + label);
      return stop_result;
    };
    d.daemon_task_state = [this] { return task_at(passes++); };
    d.lock_lifecycle = [this]() -> std::expected<std::shared_ptr<void>, std::string> {
      calls.push_back("lock");
      if (poisoned) return std::unexpected(std::string("lifecycle lock poisoned"));
      return std::make_shared<std::unique_lock<std::mutex>>(lifecycle);
    };
    const auto open = [this]() -> ManagerResult {
      if (dev_build) return std::unexpected(std::string("not an installed copy"));
      return std::make_unique<FakeManager>(manager);
    };
    d.open_manager = open;
    d.open_feed_manager = [this, open](const std::string& url) {
      calls.push_back("feed " + url);
      return open();
    };
    d.clock.now = [this] { return clock; };
    d.clock.sleep = [this](std::chrono::milliseconds ms) {
      calls.push_back("sleep " + std::to_string(ms.count()));
      clock += ms;
    };
    d.pid = 4242;
    return d;
  }
};

TEST(SelfUpdateFeed, FeedUrlFromTheOverrideOrTheConnector) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> server;
    std::optional<std::string> build;
    std::expected<std::string, FeedError> expected;
  };
  const FeedError missing{"missing", "没有读到服务器地址，暂时无法检查更新"};
  const FeedError invalid{"invalid", "更新源地址无效，无法检查更新"};
  const Case cases[] = {
      {"  https://dl.example.test/x// ", "https://ignored", "b", "https://dl.example.test/x"},
      {"HTTP://Example.test/", std::nullopt, std::nullopt, "HTTP://Example.test"},
      {"ftp://dl.example.test/x", "https://server", "b", std::unexpected(invalid)},  // no fall-back
      {"   ", "https://server.test/", " 20261129165533-08a4b0a62c11 ",
       "https://server.test/dl/20261129165533-08a4b0a62c11"},
      {std::nullopt, "https://server.test//", "b", "https://server.test/dl/b"},
      {std::nullopt, "ftp://server.test", "b", std::unexpected(invalid)},
      {std::nullopt, std::nullopt, "b", std::unexpected(missing)},
      {std::nullopt, " ", "b", std::unexpected(missing)},
      {std::nullopt, "https://server.test", std::nullopt, std::unexpected(missing)},
      {std::nullopt, "https://server.test", "  ", std::unexpected(missing)},
      // A control byte, a space or DEL inside the address: a download would
      // reach what a C string or the system's reader makes of it.
      {"https://evil.test\0.server.test"s, "https://server", "b", std::unexpected(invalid)},
      {"https://dl.example.test/a b", "https://server", "b", std::unexpected(invalid)},
      {"https://dl.exa\tmple.test/x", "https://server", "b", std::unexpected(invalid)},
      {"https://dl.example.test\x7f/x", "https://server", "b", std::unexpected(invalid)},
      {std::nullopt, "https://evil.test\0.server.test"s, "b", std::unexpected(invalid)},
      {std::nullopt, "https://server.test\n.evil.test", "b", std::unexpected(invalid)},
      {std::nullopt, "https://server.test", "2026 b", std::unexpected(invalid)},
      {std::nullopt, "https://server.test", "b\x01", std::unexpected(invalid)},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.env) h.env["VARNIMOTH_DESKTOP_UPDATE_URL"] = *c.env;
    h.probe.server_url = c.server;
    h.probe.build_id = c.build;
    EXPECT_EQ(update_feed_url(h.deps()), c.expected) << c.env.value_or("(unset)") << " " << c.server.value_or("-");
  }
  EXPECT_FALSE(check_feed_url("").has_value());
  EXPECT_TRUE(check_feed_url(" HTTPS://x ").has_value());
  EXPECT_FALSE(check_feed_url(" HTTPS://x y ").has_value());
}

TEST(SelfUpdateStatus, InstalledDevelopmentAndFeedErrors) {
  Harness h;
  h.env["VARNIMOTH_DESKTOP_UPDATE_URL"] = "https://feed.test";
  h.manager.pending = "1.1.0";
  EXPECT_EQ(update_status(h.deps()),
            R"({"currentVersion":"1.0.0","pendingVersion":"1.1.0","supported":true,"reason":null,)"
            R"("feedConfigured":true,"feedReason":null,"feedErrorKind":null})");

  h.env["VARNIMOTH_DESKTOP_UPDATE_URL"] = "ftp://feed.test";
  h.manager.pending.reset();
  EXPECT_EQ(update_status(h.deps()),
            R"({"currentVersion":"1.0.0","pendingVersion":null,"supported":true,"reason":null,)"
            R"("feedConfigured":false,"feedReason":"更新源地址无效，无法检查更新","feedErrorKind":"invalid"})");

  // A development build never looks at the feed, even one that could be made.
  h.env["VARNIMOTH_DESKTOP_UPDATE_URL"] = "https://feed.test";
  h.dev_build = true;
  EXPECT_EQ(update_status(h.deps()),
            R"({"currentVersion":"","pendingVersion":null,"supported":false,"reason":"当前是开发构建，不能自动更新",)"
            R"("feedConfigured":false,"feedReason":null,"feedErrorKind":null})");
}

TEST(SelfUpdateCheckAndDownload, RepliesAndErrors) {
  Harness h;
  h.env["VARNIMOTH_DESKTOP_UPDATE_URL"] = "https://feed.test/";
  EXPECT_EQ(update_check(h.deps()), R"({"availableVersion":null})");
  EXPECT_EQ(update_download(h.deps()), std::unexpected(std::string("已是最新版本")));

  h.manager.found = std::optional(update::Release{"1.2.0", {}});
  EXPECT_EQ(update_check(h.deps()), R"({"availableVersion":"1.2.0"})");
  EXPECT_EQ(update_download(h.deps()), R"({"version":"1.2.0"})");
  EXPECT_EQ(h.calls.back(), "download 1.2.0");
  EXPECT_EQ(h.calls.front(), "feed https://feed.test");

  h.manager.found = std::unexpected(std::string("update feed unreachable: HTTP 500"));
  EXPECT_EQ(update_check(h.deps()), std::unexpected(std::string("update feed unreachable: HTTP 500")));

  // The feed URL is made first; then the layer's own error for a development build.
  h.dev_build = true;
  EXPECT_EQ(update_download(h.deps()), std::unexpected(std::string("not an installed copy")));
  h.env.clear();
  EXPECT_EQ(update_check(h.deps()), std::unexpected(std::string("没有读到服务器地址，暂时无法检查更新")));
}

TEST(SelfUpdateApply, RefusedBeforeADownloadWithoutTouchingTheConnector) {
  Harness h;
  h.probe.configured = true;
  EXPECT_EQ(update_apply(h.deps()), std::unexpected(std::string("还没有下载更新，请先下载")));
  EXPECT_TRUE(h.calls.empty());
  h.dev_build = true;
  EXPECT_EQ(update_apply(h.deps()), std::unexpected(std::string("not an installed copy")));
}

TEST(SelfUpdateApply, AConnectorThatIsNotConfiguredOrNotInstalledIsNotStopped) {
  for (const bool configured : {false, true}) {
    Harness h;
    h.manager.pending = "1.1.0";
    h.probe.configured = configured;
    auto d = h.deps();
    d.daemon_installed = [] { return false; };  // a configuration left without its program
    EXPECT_EQ(update_apply(d), "null") << configured;
    EXPECT_EQ(h.calls, (std::vector<std::string>{"lock", "apply 4242"})) << configured;
  }
}

TEST(SelfUpdateApply, StopsTheConnectorAndWaitsUntilItIsDown) {
  Harness h;
  h.manager.pending = "1.1.0";
  h.probe.configured = true;
  // Healthy for two passes, then down while the task still runs, then all down.
  h.healthy_at = [](int pass) { return pass < 2; };
  h.task_at = [](int pass) { return std::optional<std::string>(pass < 3 ? "Running" : "Ready"); };
  EXPECT_EQ(update_apply(h.deps()), "null");
  EXPECT_EQ(h.calls, (std::vector<std::string>{"lock", "action daemon stop 停止", "sleep 250", "sleep 250", "sleep 250",
                                               "sleep 1500", "apply 4242"}));
  EXPECT_TRUE(h.lifecycle.try_lock());  // released
  h.lifecycle.unlock();
}

TEST(SelfUpdateApply, FailuresOfTheStopAndItsWait) {
  {
    Harness h;  // an unreadable task state counts as not stopped, however unhealthy the probe
    h.manager.pending = "1.1.0";
    h.probe.configured = true;
    h.task_at = [](int) { return std::nullopt; };
    auto d = h.deps();
    d.timings.stop_deadline = 1s;
    EXPECT_EQ(update_apply(d), std::unexpected(std::string("接入器没有在 15 秒内停止，安装已取消")));
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "sleep 250"), 4);
    EXPECT_EQ(std::find(h.calls.begin(), h.calls.end(), "apply 4242"), h.calls.end());
    EXPECT_TRUE(h.lifecycle.try_lock());
    h.lifecycle.unlock();
  }
  {
    Harness h;
    h.manager.pending = "1.1.0";
    h.probe.configured = true;
    h.stop_result = std::unexpected(std::string("已取消管理员授权"));
    EXPECT_EQ(update_apply(h.deps()), std::unexpected(std::string("已取消管理员授权")));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"lock", "action daemon stop 停止"}));
  }
  {
    Harness h;
    h.manager.pending = "1.1.0";
    h.poisoned = true;
    EXPECT_EQ(update_apply(h.deps()), std::unexpected(std::string("lifecycle lock poisoned")));
  }
  {
    Harness h;
    h.manager.pending = "1.1.0";
    h.manager.apply_result = std::unexpected(std::string("updater is missing: x"));
    EXPECT_EQ(update_apply(h.deps()), std::unexpected(std::string("updater is missing: x")));
  }
}

}  // namespace
}  // namespace vdesk::gui
