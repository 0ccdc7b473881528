// The connector commands as the page calls them through the dispatcher,
// against the fake connector installed where the window looks for it.
#include "gui/connector_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/build_info.h"
#include "desktop/paths.h"
#include "desktop/settings.h"
#include "fakes/fakes.h"
#include "gui/main_window.h"
#include "gui/page_downloads.h"
#include "gui/window_shell.h"
#include "page_call.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/system.h"

namespace gui_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A build id different from BUILD_ID, for cases where the installed connector is of another build.
constexpr const char* kOtherBuild = "20250101000000-ffffffffffff";
// The error the fake elevated start returns when declined_prompt is set.
constexpr const char* kCancelled = "已取消管理员授权";
// The failure text expected once the health probes run out; deps() cuts them to three probes with
// no sleep, so these cases return at once.
constexpr const char* kNotHealthy = "Daemon health did not become ready within 30 seconds";

// Another test of this program may poison the start-up error on purpose; it
// then reads absent for good and what clears it cannot be seen.
bool startup_error_usable() { return !gui::STARTUP_ERROR().poisoned(); }

// All three flags are set together, so healthy false gives a probe with nothing running,
// unconfigured and no status.
connector::DaemonStatusProbe probe_with(bool healthy) {
  connector::DaemonStatusProbe p;
  p.status_ok = healthy;
  p.process_running = healthy;
  p.configured = healthy;
  return p;
}

class ConnectorCommands : public ::testing::Test {
 protected:
  // Each run wipes the prod install and data roots, points the fake connector's call log through
  // the environment, clears the start-up error and builds a fresh registry. Looped tests call
  // SetUp again per case. Fields such as member, healthy, declined_prompt and lock are not reset
  // here, so each case assigns the ones it relies on.
  void SetUp() override {
    install_root = desktop::install_root("prod");
    data_root = *desktop::data_root("prod");
    std::error_code ec;
    fs::remove_all(install_root, ec);
    fs::remove_all(data_root, ec);
    fs::create_directories(install_root);
    fs::create_directories(data_root);
    log = fakes::scratch("connector-commands-log") / "calls.jsonl";
    log_env.emplace("VARNIMOTH_FAKE_LOG", fakes::utf8(log));
    gui::clear_startup_error();
    bodies = std::make_shared<gui::CommandRegistry>();
    // The registry gets a factory rather than one deps value, so each command sees the fixture
    // fields as they are when it runs.
    gui::install_connector_commands(*bodies, [this] { return deps(); });
  }

  // The fake connector in the install root, answering `commands`.
  void connector(const json& commands, const std::string& build = BUILD_ID) {
    fakes::make_connector(install_root, {{"buildId", build}, {"commands", commands}});
  }

  gui::ConnectorCommandDeps deps() {
    gui::ConnectorCommandDeps d;
    // Every lambda captures this and reads its field at call time, so a test can change a field
    // between calls.
    d.system.is_elevated = [this] { return elevated_window; };
    d.system.administrators_member = [this] { return member; };
    d.system.task_run_level = [this](std::string_view task) -> std::optional<std::string> {
      // The lookup must be for the prod deployment's task; task_level_hook lets a test pause
      // inside it.
      EXPECT_EQ(task, "Varnimoth Daemon prod");
      if (task_level_hook) task_level_hook();
      return run_level;
    };
    // Only with declined_prompt is the elevated start replaced; it then fails with the cancel
    // text, and no elevated process starts.
    if (declined_prompt)
      d.system.elevated.start = [](auto&&...) -> std::expected<platform::StartedElevated, std::string> {
        return std::unexpected(std::string(kCancelled));
      };
    d.system.health.inspect = [this] {
      if (inspect_hook) inspect_hook();
      return probe_with(healthy);
    };
    d.system.health.clock.sleep = [](std::chrono::milliseconds) {};
    d.system.health.probes = 3;
    // The fixture's own mutex is used, so a poisoning persists across later calls in the same
    // test.
    d.lock_lifecycle = [this] { return gui::lock_lifecycle(lock); };
    // Counts requests for the settings lock; the keep-awake race test reads the count from the
    // hook's thread.
    d.lock_settings = [this] {
      ++settings_asked;
      return gui::lock_settings_file();
    };
    d.delete_autostart = [this](std::string_view code) {
      // Commands dispatched asynchronously may record from another thread, hence the mutex.
      std::lock_guard g(mutex);
      autostart_deleted.emplace_back(code);
    };
    return d;
  }

  // The connector's command lines so far, without the elevated run's result
  // file; `elevated` says whether it was there.
  struct Run {
    std::vector<std::string> args;
    bool elevated = false;
  };
  // Each JSON line holds one fake connector call. The --result-file flag and its value are dropped
  // and mark the run as elevated: {daemon, install, --result-file, X, --deployment, prod} becomes
  // {daemon, install, --deployment, prod} with elevated true.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (const auto& line : fakes::read_json_lines(log)) {
      Run r;
      const auto args = line["args"].get<std::vector<std::string>>();
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--result-file") {
          r.elevated = true;
          ++i;
          continue;
        }
        r.args.push_back(args[i]);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  shell::ReplyPayload call(const std::string& command, const std::string& args = "{}") {
    // Goes through dispatch the way a page call does, waiting up to 120 s for the reply.
    return dispatch(app, bodies, command, args, nullptr, 120s);
  }

  void store_settings(bool keep_awake, bool run_as_admin) {
    // An ASSERT inside a void helper returns only from the helper; the calling test carries on.
    ASSERT_TRUE(desktop::save_desktop_settings(data_root, keep_awake, run_as_admin).has_value());
  }
  std::optional<desktop::StoredDesktopSettings> settings() const { return desktop::load_desktop_settings(data_root); }

  std::string executable() const { return platform::path_to_utf8(*platform::current_exe_path()); }

  fs::path install_root, data_root, log;
  std::optional<fakes::ScopedEnv> log_env;
  FakeApp app;
  std::shared_ptr<gui::CommandRegistry> bodies;
  gui::LifecycleMutex lock;
  bool elevated_window = false;
  bool member = true;
  bool healthy = true;
  bool declined_prompt = false;
  // Empty means the task lookup finds no run level.
  std::optional<std::string> run_level;
  std::function<void()> task_level_hook;
  std::function<void()> inspect_hook;
  std::atomic<int> settings_asked{0};  // calls for the settings file's lock so far
  std::mutex mutex;
  std::vector<std::string> autostart_deleted;
};

std::string text_of(const shell::ReplyPayload& p) {
  // Expects a JSON reply. A JSON string comes back decoded; anything else, including null, objects
  // or unparseable text, comes back as the raw JSON.
  EXPECT_EQ(p.kind, shell::ReplyPayload::Kind::json) << p.json;
  const auto v = json::parse(p.json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : p.json;
}

TEST_F(ConnectorCommands, SaveConfigRoutesAndTexts) {
  struct Case {
    const char* name;
    std::optional<bool> stored_admin;
    bool member;
    const char* build;
    bool healthy;
    const char* code;
    std::optional<std::string> error;  // else the install's output
    std::vector<std::string> install;  // the install line run, empty when none
    bool elevated;
  };
  const std::string exe = executable();
  // Direct and elevated installs pass the same flags in different orders; the elevated line puts
  // --config last.
  const std::vector<std::string> direct{
      "daemon", "install", "--config", "abc", "--deployment", "prod", "--desktop-executable", exe};
  const std::vector<std::string> elevated{"daemon", "install",  "--deployment", "prod", "--desktop-executable",
                                          exe,      "--config", "abc"};
  // The code is trimmed before use: " \t " is blank and rejected, while "  abc\n" installs as abc.
  const Case cases[] = {
      {"blank-code", std::nullopt, true, BUILD_ID, true, " \t ", "配置码不能为空", {}, false},
      // Outside admin mode the build is not checked.
      {"direct-other-build", false, true, kOtherBuild, true, "  abc\n", std::nullopt, direct, false},
      {"admin-not-member",
       true,
       false,
       BUILD_ID,
       true,
       "abc",
       "接入器需要管理员权限，但这个 Windows 账号不是管理员。请让管理员把这个账号加入管理员组。",
       {},
       false},
      {"admin-other-build", true, true, kOtherBuild, true, "abc", "接入器正在升级，请稍后再试", {}, false},
      {"admin-elevated", true, true, BUILD_ID, true, " abc ", std::nullopt, elevated, true},
      {"never-healthy", false, true, BUILD_ID, false, "abc", kNotHealthy, direct, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Cases without stored_admin have no settings file, so admin mode falls to the task, which has
    // no run level here.
    if (c.stored_admin) store_settings(true, *c.stored_admin);
    member = c.member;
    healthy = c.healthy;
    connector({{"daemon install", {{"stdout", "installed\n"}}}}, c.build);
    // The seed shows which outcomes clear the start-up error: errors keep it, and a successful
    // install clears it.
    gui::store_startup_error("seed failed");

    const auto reply = call("save_config", json{{"daemonInstallConfig", c.code}}.dump());
    if (c.error) {
      EXPECT_EQ(error_of(reply), *c.error);
      if (startup_error_usable()) {
        EXPECT_EQ(gui::startup_error(), "seed failed");
      }
    } else {
      EXPECT_EQ(text_of(reply), "installed\n");
      EXPECT_EQ(gui::startup_error(), std::nullopt);
    }
    std::vector<Run> installs;
    // Calls other than install are ignored.
    for (auto& r : runs())
      if (r.args.size() > 1 && r.args[1] == "install") installs.push_back(r);
    if (c.install.empty()) {
      EXPECT_TRUE(installs.empty());
    } else {
      ASSERT_EQ(installs.size(), 1u);
      EXPECT_EQ(installs[0].args, c.install);
      EXPECT_EQ(installs[0].elevated, c.elevated);
    }
  }
}

TEST_F(ConnectorCommands, AdminSwitchWritesRollsBackAndReinstallsElevated) {
  struct Case {
    const char* name;
    std::optional<std::pair<bool, bool>> stored;  // keepAwake, runAsAdmin
    std::optional<std::string> run_level;
    bool member;
    bool declined;
    const char* build;
    bool enable;
    std::optional<std::string> error;  // else the install's output
    std::optional<desktop::StoredDesktopSettings> after;
    bool installed;
  };
  // stored pairs are keepAwake, runAsAdmin. Without a file the current mode comes from the task's
  // run level, matched regardless of case ("HIGHEST", "highest"), and a switch to the same mode
  // reports no change as a plain reply. In switch-off-cancelled the previous mode is on, so the
  // rollback writes {true, true}.
  const Case cases[] = {
      {"not-member", std::nullopt, std::nullopt, false, false, BUILD_ID, true,
       "这个 Windows 账号不是管理员，无法切换管理员模式。请让管理员把这个账号加入管理员组。", std::nullopt, false},
      {"unchanged-from-task", std::nullopt, "HIGHEST", true, false, BUILD_ID, true, "管理员模式未变化", std::nullopt,
       false},
      {"unchanged-stored", std::pair{false, true}, std::nullopt, true, false, BUILD_ID, true, "管理员模式未变化",
       desktop::StoredDesktopSettings{false, true}, false},
      // No file: keep-awake is written as on.
      {"switch-on", std::nullopt, std::nullopt, true, false, BUILD_ID, true, std::nullopt,
       desktop::StoredDesktopSettings{true, true}, true},
      // Switching off still reinstalls through the prompt; a cancel puts the
      // previous mode back, written out explicitly.
      {"switch-off-cancelled", std::nullopt, "highest", true, true, BUILD_ID, false, kCancelled,
       desktop::StoredDesktopSettings{true, true}, false},
      {"other-build", std::pair{false, false}, std::nullopt, true, false, kOtherBuild, true,
       "接入器正在升级，请稍后再试", desktop::StoredDesktopSettings{false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.stored) store_settings(c.stored->first, c.stored->second);
    run_level = c.run_level;
    member = c.member;
    declined_prompt = c.declined;
    connector({{"daemon install", {{"stdout", "reinstalled\n"}}}}, c.build);

    const auto reply = call("set_run_as_admin", json{{"enabled", c.enable}}.dump());
    // The no-change text arrives as a normal reply, not as an error.
    if (c.error && *c.error == "管理员模式未变化")
      EXPECT_EQ(text_of(reply), *c.error);
    else if (c.error)
      EXPECT_EQ(error_of(reply), *c.error);
    else
      EXPECT_EQ(text_of(reply), "reinstalled\n");
    EXPECT_EQ(settings(), c.after);

    std::vector<Run> installs;
    for (auto& r : runs())
      if (r.args.size() > 1 && r.args[1] == "install") installs.push_back(r);
    // An install runs only when the mode changes, the account is a member, the builds match and
    // the prompt is accepted.
    ASSERT_EQ(installs.size(), c.installed ? 1u : 0u);
    if (c.installed) {
      EXPECT_TRUE(installs[0].elevated);
      // Elevated reinstalls pass no --config.
      EXPECT_EQ(installs[0].args, (std::vector<std::string>{"daemon", "install", "--deployment", "prod",
                                                            "--desktop-executable", executable()}));
    }
  }
}

TEST_F(ConnectorCommands, ActionsRunDirectOrElevatedAndOnlyRestartClearsTheStartupError) {
  struct Case {
    const char* command;
    bool stored_admin;
    bool elevated_window;
    bool expect_elevated;
    bool clears;
  };
  // stored_admin decides between a direct and an elevated run unless the window is already
  // elevated; only restart clears the seeded start-up error.
  const Case cases[] = {
      {"start_daemon", false, false, false, false},
      {"stop_daemon", true, false, true, false},
      {"restart_daemon", true, false, true, true},
      // An elevated window runs the action itself, admin mode or not.
      {"restart_daemon", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.elevated_window ? " from an elevated window" : ""));
    SetUp();
    store_settings(true, c.stored_admin);
    elevated_window = c.elevated_window;
    // One entry keyed "daemon" answers each action.
    connector({{"daemon", {{"stdout", "done\n"}}}});
    gui::store_startup_error("seed failed");

    EXPECT_EQ(text_of(call(c.command)), "done\n");
    const auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].elevated, c.expect_elevated);
    if (startup_error_usable()) {
      EXPECT_EQ(gui::startup_error().has_value(), !c.clears);
    }
  }

  // Second part: a failed stop returns the connector's stderr as the error. A restart whose health
  // never becomes ready fails with kNotHealthy and keeps the start-up error.
  SetUp();
  connector({{"daemon stop", {{"stderr", "接入器未运行\n"}, {"exit", 1}}}, {"daemon restart", {{"stdout", "ok"}}}});
  EXPECT_EQ(error_of(call("stop_daemon")), "接入器未运行\n");
  healthy = false;
  gui::store_startup_error("seed failed");
  EXPECT_EQ(error_of(call("restart_daemon")), kNotHealthy);
  if (startup_error_usable()) {
    EXPECT_EQ(gui::startup_error(), "seed failed");
  }
}

TEST_F(ConnectorCommands, UninstallFallsBackToElevatedAndCleansUp) {
  struct Case {
    const char* name;
    bool direct_fails;
    bool declined;
    bool runtime_present;
    std::optional<std::string> error;
    bool files_left;
  };
  // The both-fail error joins the direct run's stderr and the elevated failure with the separator
  // shown. Local files are removed only when an uninstall succeeds, and a missing runtime file
  // does not stop it.
  const Case cases[] = {
      {"direct", false, false, true, std::nullopt, false},
      {"no-runtime-file", false, false, false, std::nullopt, false},
      {"elevated-after-failure", true, false, true, std::nullopt, false},
      {"both-fail", true, true, true, std::string("需要管理员权限\n") + "；提权卸载失败：" + kCancelled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    declined_prompt = c.declined;
    fakes::write_atomically(data_root / "daemon-config.json", "{}");
    if (c.runtime_present) fakes::write_atomically(data_root / "daemon.runtime.json", "{}");
    // The direct run fails; the elevated one (with a result file) succeeds.
    const json fails = {{"stderr", "需要管理员权限\n"}, {"exit", 5}, {"elevated", {{"stdout", "bye"}}}};
    connector({{"daemon uninstall", c.direct_fails ? fails : json{{"stdout", "bye"}}}});

    const auto reply = call("uninstall_daemon");
    if (c.error)
      EXPECT_EQ(error_of(reply), *c.error);
    else
      EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(fs::exists(data_root / "daemon-config.json"), c.files_left);
    EXPECT_EQ(fs::exists(data_root / "daemon.runtime.json"), c.files_left && c.runtime_present);
  }
}

TEST_F(ConnectorCommands, QuitWritesTheMarkerStopsAndExitsOnlyWhenTheStopSucceeds) {
  const auto marker = desktop::quit_marker_path();
  for (bool stop_ok : {false, true}) {
    SCOPED_TRACE(stop_ok ? "stop succeeds" : "stop fails");
    SetUp();
    // exit_code survives SetUp, so it is cleared per case.
    app.exit_code.reset();
    // The PageDownloads is managed in the app state. A successful quit stops it, so begin refuses
    // new downloads afterwards.
    auto downloads = std::make_shared<gui::PageDownloads>();
    app.state().manage(downloads);
    connector({{"daemon stop", stop_ok ? json{{"stdout", "stopped"}} : json{{"stderr", "stop refused"}, {"exit", 1}}}});
    const auto reply = call("quit_daemon");
    // The marker is written whatever the stop's outcome.
    EXPECT_EQ(platform::read_file(marker).value_or(""), "quit\n");
    if (stop_ok) {
      EXPECT_EQ(reply.json, "null");
      EXPECT_EQ(app.exit_code, 0);
      EXPECT_EQ(autostart_deleted, std::vector<std::string>{"prod"});
      EXPECT_FALSE(downloads->begin("after-quit.part")) << "the page's downloads were not stopped";
    } else {
      EXPECT_EQ(error_of(reply), "stop refused");
      EXPECT_EQ(app.exit_code, std::nullopt);
      EXPECT_TRUE(autostart_deleted.empty());
      EXPECT_TRUE(downloads->begin("still-running.part"));  // a failed quit leaves them be
    }
  }
}

TEST_F(ConnectorCommands, QuitDeletesTheAutostartValueThroughReg) {
  // The fake reg.exe keeps its values in values.json under this directory. The deployment's Run
  // value is seeded through it, and quit_daemon with the installed delete_autostart must then
  // remove it.
  const auto registry = fakes::scratch("connector-commands-registry");
  fakes::install_fake_reg(registry);
  ASSERT_TRUE(platform::run_captured(fakes::fake_program("reg.exe"),
                                     {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "Varnimoth prod", "/t", "REG_SZ", "/d", "old", "/f"})
                  .has_value());
  connector({{"daemon stop", {{"stdout", "stopped"}}}});
  auto d = deps();
  d.delete_autostart = gui::installed_connector_command_deps().delete_autostart;
  ASSERT_TRUE(gui::quit_daemon(d, app).has_value());
  EXPECT_EQ(app.exit_code, 0);
  const auto values = json::parse(platform::read_file(registry / "values.json").value_or("{}"), nullptr, false);
  EXPECT_FALSE(values.contains("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Varnimoth prod"))
      << values.dump();
}

TEST_F(ConnectorCommands, WithoutTheConnectorProgramStopQuitAndUninstallGoOnAndCleanUp) {
  // Configured once, its program gone since: there is nothing to stop or
  // uninstall, in admin mode or not, and no prompt comes up.
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "admin mode" : "direct");
    SetUp();
    store_settings(true, admin);
    // No connector() call is made, so there is no program; declined_prompt makes any elevation
    // fail, so passing results show none was attempted.
    declined_prompt = true;
    app.exit_code.reset();
    autostart_deleted.clear();
    fakes::write_atomically(data_root / "daemon-config.json", "{}");
    fakes::write_atomically(data_root / "daemon.runtime.json", "{}");

    // A stop with nothing installed answers with empty text.
    EXPECT_EQ(text_of(call("stop_daemon")), "");
    EXPECT_EQ(call("uninstall_daemon").json, "null");
    EXPECT_FALSE(fs::exists(data_root / "daemon-config.json"));
    EXPECT_FALSE(fs::exists(data_root / "daemon.runtime.json"));
    EXPECT_EQ(call("quit_daemon").json, "null");
    EXPECT_EQ(platform::read_file(desktop::quit_marker_path()).value_or(""), "quit\n");
    EXPECT_EQ(app.exit_code, 0);
    EXPECT_EQ(autostart_deleted, std::vector<std::string>{"prod"});
    EXPECT_TRUE(runs().empty());
  }
}

TEST_F(ConnectorCommands, ATrayQuitThatFailsBringsTheMainWindowUpWithTheReason) {
  // A fake reg.exe, so reg calls made by the quit land in a scratch directory.
  fakes::install_fake_reg(fakes::scratch("connector-commands-tray-registry"));
  store_settings(true, false);
  ASSERT_TRUE(app.create_window(opts("main", false)));
  auto& window = app.window("main");
  connector({{"daemon stop", {{"stderr", "stop refused"}, {"exit", 1}}}});

  // A failed tray quit shows the main window and emits one quit-failed event with the stop's
  // stderr as its message.
  gui::on_tray_menu_event(app, "quit");
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(app.exit_code, std::nullopt);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "quit-failed");
  EXPECT_EQ(json::parse(app.events[0].second, nullptr, false), (json{{"message", "stop refused"}}));

  // Once the stop succeeds the tray's quit ends the program and shows nothing.
  window.visible = false;
  connector({{"daemon stop", {{"stdout", "stopped"}}}});
  gui::on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_FALSE(window.visible);
  // Still one event: the successful quit added none.
  EXPECT_EQ(app.events.size(), 1u);
}

TEST_F(ConnectorCommands, ASecondLifecycleCommandWaitsForTheRunningInstall) {
  store_settings(true, false);
  // The install sleeps 1500 ms so the quit arrives while it is still running.
  connector(
      {{"daemon install", {{"stdout", "installed"}, {"sleepMs", 1500}}}, {"daemon stop", {{"stdout", "stopped"}}}});
  auto [install, install_call] = make_call("save_config", R"({"daemonInstallConfig":"abc"})");
  auto install_reply = install_call->reply.get_future();
  ASSERT_TRUE(gui::dispatch_command(app, bodies, install));
  // The install has started (the connector logged its call) before the quit comes.
  ASSERT_TRUE(fakes::eventually([&] { return !runs().empty(); }, 30s));
  auto [quit, quit_call] = make_call("quit_daemon", "{}");
  auto quit_reply = quit_call->reply.get_future();
  ASSERT_TRUE(gui::dispatch_command(app, bodies, quit));

  ASSERT_EQ(install_reply.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(quit_reply.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(text_of(install_reply.get()), "installed");
  EXPECT_EQ(quit_reply.get().json, "null");
  // The install answers no later than the quit, and the log shows install before stop. The quit
  // waited for the lifecycle lock rather than stopping mid-install.
  EXPECT_LE(install_call->answered_at, quit_call->answered_at);
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].args[1], "install");
  EXPECT_EQ(r[1].args[1], "stop");
}

TEST_F(ConnectorCommands, AHolderThatFailsPoisonsTheLockForEveryLifecycleCommand) {
  connector({{"daemon", {{"stdout", "ok"}}}});
  // Throwing from the health probe during restart, which holds the lifecycle lock, poisons it.
  inspect_hook = [] { throw std::runtime_error("probe blew up"); };
  (void)call("restart_daemon");
  EXPECT_TRUE(lock.poisoned());
  inspect_hook = nullptr;
  // Every lifecycle command then fails with the poison message and starts no connector run.
  for (const char* command : {"start_daemon", "stop_daemon", "restart_daemon", "uninstall_daemon", "quit_daemon"})
    EXPECT_EQ(error_of(call(command)), "lifecycle lock poisoned") << command;
  EXPECT_EQ(error_of(call("save_config", R"({"daemonInstallConfig":"abc"})")), "lifecycle lock poisoned");
  EXPECT_EQ(error_of(call("set_run_as_admin", R"({"enabled":true})")), "lifecycle lock poisoned");
  EXPECT_EQ(runs().size(), 1u);  // only the restart before the failure
  // The read-only commands take no lock.
  EXPECT_EQ(call("status").kind, shell::ReplyPayload::Kind::json);
}

TEST_F(ConnectorCommands, KeepAwakeAndAdminSwitchDoNotUndoEachOther) {
  // The admin switch reads the file, then waits on the task's run level. It
  // goes on only once the keep-awake change has asked for the settings lock
  // (so waits for it now) or, with the lock missing, has written and replied:
  // then the switch's write would undo it, whatever the runner's speed.
  connector({{"daemon install", {{"stdout", "reinstalled"}}}});
  auto [keep, keep_call] = make_call("set_keep_awake", R"({"enabled":false})");
  const auto keep_state = keep_call;
  std::promise<void> switch_reading;
  std::once_flag first;
  // call_once marks only the first run-level query as the switch's own; later queries return at
  // once. That first query checks that exactly one settings-lock request came before it, then
  // releases the test to dispatch keep-awake. It then waits up to 60 s for keep-awake either to
  // request the lock too (so it now blocks behind the switch) or to reply (the lock was not held,
  // which the final settings check exposes).
  task_level_hook = [&] {
    bool mine = false;
    std::call_once(first, [&] { mine = true; });
    if (!mine) return;
    const int asked_before = settings_asked.load();
    EXPECT_EQ(asked_before, 1) << "the admin switch reads the settings without holding their lock";
    switch_reading.set_value();
    EXPECT_TRUE(fakes::eventually([&] { return settings_asked > asked_before || keep_state->replies > 0; }, 60s))
        << "the keep-awake change neither asked for the settings lock nor replied";
  };
  auto [admin, admin_call] = make_call("set_run_as_admin", R"({"enabled":true})");
  auto admin_reply = admin_call->reply.get_future();
  ASSERT_TRUE(gui::dispatch_command(app, bodies, admin));
  ASSERT_EQ(switch_reading.get_future().wait_for(60s), std::future_status::ready);
  auto keep_reply = keep_call->reply.get_future();
  ASSERT_TRUE(gui::dispatch_command(app, bodies, keep));
  ASSERT_EQ(admin_reply.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(keep_reply.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(text_of(admin_reply.get()), "reinstalled");
  EXPECT_EQ(keep_reply.get().json, "null");
  // keepAwake false from the later command and runAsAdmin true from the switch: neither write
  // undid the other.
  EXPECT_EQ(settings(), (desktop::StoredDesktopSettings{false, true}));
}

TEST_F(ConnectorCommands, DesktopSettingsAndKeepAwake) {
  run_level = "Highest";
  member = false;
  // No file: keep-awake on, admin mode from the task.
  EXPECT_EQ(call("desktop_settings").json,
            R"({"supported":true,"keepAwake":true,"runAsAdmin":true,"canRunAsAdmin":false})");
  // The switch writes the effective admin mode down with it.
  EXPECT_EQ(call("set_keep_awake", R"({"enabled":false})").json, "null");
  EXPECT_EQ(settings(), (desktop::StoredDesktopSettings{false, true}));
  // With the task gone, runAsAdmin now comes from the file written above.
  run_level.reset();
  member = true;
  EXPECT_EQ(call("desktop_settings").json,
            R"({"supported":true,"keepAwake":false,"runAsAdmin":true,"canRunAsAdmin":true})");

  // Without USERPROFILE and HOME the data root cannot be found, and both the read and the write
  // report it.
  fakes::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  fakes::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(error_of(call("desktop_settings")), "找不到部署 prod 的数据目录");
  EXPECT_EQ(error_of(call("set_keep_awake", R"({"enabled":true})")), "找不到部署 prod 的数据目录");
}

TEST_F(ConnectorCommands, AdminModeFromTheSettingsFileOrTheTask) {
  // A stored runAsAdmin wins over the task. A file without the key, or one that fails to parse,
  // falls back to the task, whose run level counts as on for highest in any case and off for
  // Limited or none.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> run_level;
    bool on;
  } cases[] = {
      {"stored-off-beats-task", R"({"keepAwake":true,"runAsAdmin":false})", "HIGHEST", false},
      {"no-key-task-highest", R"({"keepAwake":true})", "HIGHEST", true},
      {"unreadable-file-task-highest", "not json", "highest", true},
      {"no-file-no-task", std::nullopt, std::nullopt, false},
      {"no-file-limited-task", std::nullopt, "Limited", false},
      {"stored-on", R"({"runAsAdmin":true})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.file) fakes::write_atomically(data_root / "desktop-settings.json", *c.file);
    run_level = c.run_level;
    EXPECT_EQ(gui::admin_mode_enabled(deps().system), c.on);
  }
}

TEST_F(ConnectorCommands, StatusReportsTheProbeAndTheStartupError) {
  connector::DaemonStatusProbe probe;
  probe.status_ok = true;
  probe.process_running = true;
  probe.configured = true;
  probe.elevated = false;
  probe.computer_id = 42;
  probe.server_url = "https://platform.example";
  probe.register_state = "registered";
  probe.instance_id = "inst-1";
  probe.build_id = "20261129165533-08a4b0a62c11";
  auto d = deps();
  d.system.health.inspect = [&] { return probe; };
  gui::store_startup_error("seed failed");
  // The expected field depends on whether the start-up error is poisoned, in which case it reads
  // null.
  const std::string startup = startup_error_usable() ? R"("seed failed")" : "null";
  // output is a JSON string nested in the reply. buildId, health and instanceId come from the
  // probe, and taskState is Running while the process runs.
  EXPECT_EQ(
      gui::serialize_connector_status(gui::connector_status(d)),
      R"({"configured":true,"server_url":"https://platform.example","computer_id":42,)"
      R"("output":"{\"buildId\":\"20261129165533-08a4b0a62c11\",\"health\":true,\"instanceId\":\"inst-1\",\"taskState\":\"Running\"}",)"
      R"("register_state":"registered","startup_error":)" +
          startup +
          R"(,"elevated":false,)"
          R"("daemon_build_id":"20261129165533-08a4b0a62c11"})");
  EXPECT_TRUE(runs().empty());  // the live build id spares the version query

  // A live process whose endpoint does not answer.
  connector::DaemonStatusProbe silent;
  silent.process_running = true;
  // A running process without status gives health false and nulls; an empty probe gives Ready.
  EXPECT_EQ(gui::connector_status_output(silent),
            R"({"buildId":null,"health":false,"instanceId":null,"taskState":"Running"})");
  EXPECT_EQ(gui::connector_status_output({}),
            R"({"buildId":null,"health":false,"instanceId":null,"taskState":"Ready"})");
}

TEST_F(ConnectorCommands, StatusWithoutADataRootAsksTheConnectorOnceUntilItsFileChanges) {
  fakes::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  fakes::ScopedEnv no_home("HOME", std::nullopt);
  fakes::make_connector(install_root, {{"buildId", "20260505050505-aaaaaaaaaaaa"}});
  const auto exe = desktop::installed_daemon_exe();
  // The build id from --version is cached per connector file by its last-write time. Each rewrite
  // below sets a distinct time, an hour, 30 or 10 minutes back, so the change is seen even if
  // rewrites fall within one clock tick.
  fs::last_write_time(exe, fs::file_time_type::clock::now() - 1h);
  auto d = deps();
  d.system.health.inspect = gui::inspect_local_daemon;
  const std::string stopped =
      R"({"configured":false,"server_url":null,"computer_id":null,)"
      R"("output":"{\"buildId\":null,\"health\":false,\"instanceId\":null,\"taskState\":\"Ready\"}",)"
      R"("register_state":null,"startup_error":null,"elevated":null,"daemon_build_id":)";
  // Counts connector runs whose arguments are exactly --version.
  const auto versions = [&] {
    int n = 0;
    for (const auto& r : runs()) n += r.args == std::vector<std::string>{"--version"};
    return n;
  };
  EXPECT_EQ(gui::serialize_connector_status(gui::connector_status(d)), stopped + R"("20260505050505-aaaaaaaaaaaa"})");
  EXPECT_EQ(gui::serialize_connector_status(gui::connector_status(d)), stopped + R"("20260505050505-aaaaaaaaaaaa"})");
  EXPECT_EQ(versions(), 1);

  // A new connector file (another last-write time) is asked again.
  fakes::make_connector(install_root, {{"buildId", "20260606060606-bbbbbbbbbbbb"}});
  fs::last_write_time(exe, fs::file_time_type::clock::now() - 30min);
  EXPECT_EQ(gui::connector_status(d).daemon_build_id, "20260606060606-bbbbbbbbbbbb");
  EXPECT_EQ(versions(), 2);

  // A query that times out is remembered as no build id.
  fakes::make_connector(install_root, {{"version", {{"hang", true}}}});
  fs::last_write_time(exe, fs::file_time_type::clock::now() - 10min);
  // A hung query yields no build id, and that result is cached too: the count rises to 3, not 4.
  EXPECT_EQ(gui::connector_status(d).daemon_build_id, std::nullopt);
  EXPECT_EQ(gui::connector_status(d).daemon_build_id, std::nullopt);
  EXPECT_EQ(versions(), 3);
}

TEST(DeviceName, TrimsAndDropsEveryTrailingLocal) {
  // Whitespace is trimmed and ".local" suffixes are stripped repeatedly, but only in lower case.
  // An empty result, an unset name or invalid UTF-8 falls back to the default name, while other
  // non-ASCII names pass unchanged.
  const struct {
    std::optional<std::string> computer_name;
    const char* shown;
  } cases[] = {
      {"  WORKSTATION-7.local \t", "WORKSTATION-7"},
      {"box.local.local", "box"},
      {"BOX.LOCAL", "BOX.LOCAL"},
      {".local", "本机"},
      {"   ", "本机"},
      {std::nullopt, "本机"},
      {"开发机", "开发机"},
      {std::string("bad\xff"), "本机"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gui::device_name_from(c.computer_name), c.shown) << c.computer_name.value_or("(unset)");
}

}  // namespace
}  // namespace gui_tests
