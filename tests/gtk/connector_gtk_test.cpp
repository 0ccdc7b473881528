// The connector commands in the real GTK shell: the page installs, asks the
// status and stops through the bridge against the fake connector, and the
// tray's quit writes the marker and ends the loop with exit code 0.
#include <gtest/gtest.h>

#include "common/build_info.h"
#include "desktop/paths.h"
#include "fakes/fakes.h"
#include "gtk_page.h"
#include "gui/daemon_runner.h"
#include "gui/dispatcher.h"
#include "gui/main_window.h"
#include "gui/shell/gtk/shell_gtk_testing.h"
#include "gui/window_shell.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace gtk_page;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts from empty prod install and data folders, then drives the real GTK shell's page and tray
// against a fake connector whose install and stop answers are scripted.
TEST(ConnectorInTheShell, PageInstallsReadsStatusStopsAndTheTrayQuits) {
  const auto install_root = desktop::install_root("prod");
  const auto data_root = *desktop::data_root("prod");
  std::error_code ec;
  // The error code is ignored, so a first run with no folders yet still proceeds.
  fs::remove_all(install_root, ec);
  fs::remove_all(data_root, ec);
  fs::create_directories(data_root);
  const auto scratch = fakes::scratch("connector-gtk");
  // The fake connector appends one JSON line per invocation here; the install check below reads
  // the args from it.
  fakes::set_env("VARNIMOTH_FAKE_LOG", fakes::utf8(scratch / "calls.jsonl"));
  // The buildId is this build's BUILD_ID, which the status check below expects back as
  // daemon_build_id.
  fakes::make_connector(
      install_root,
      {{"buildId", BUILD_ID},
       {"commands", {{"daemon install", {{"stdout", "installed\n"}}}, {"daemon stop", {{"stdout", "stopped\n"}}}}}});
  fakes::write_atomically(data_root / "daemon-config.json", R"({"serverUrl":"http://127.0.0.1","computerId":1})");

  // A healthy connector runs already, so the install's health wait passes.
  auto running = platform::start_with_output_files({desktop::installed_daemon_exe(),
                                                    {"daemon", "run"},
                                                    install_root,
                                                    platform::environment_with(platform::environment(), {}),
                                                    scratch / "run.out",
                                                    scratch / "run.err"});
  ASSERT_TRUE(running) << running.error();
  // Waits up to 60 seconds for the running daemon to report healthy before any page command runs,
  // so health and taskState in the status can read true and Running.
  ASSERT_TRUE(fakes::eventually([] { return gui::inspect_local_daemon().status_ok; }, 60s));

  shell::ShellConfig config;
  config.on_window_event = gui::on_main_window_event;
  auto commands = std::make_shared<gui::CommandRegistry>();
  gui::install_command_modules(*commands, config.state);
  config.on_command = [commands](shell::App& app, shell::Invoke& call) {
    return gui::dispatch_command(app, commands, call);
  };
  auto built = shell::gtk::build(
      varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config));
  ASSERT_TRUE(built) << built.error();
  ASSERT_FALSE(built->handed_over);
  auto& app = *built->app;
  // Every required setup step is asserted, so a broken shell stops the test before the page is
  // used.
  ASSERT_TRUE(gui::setup_shell(false, app, [] {}));
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  // The bridge object must exist before call_js invokes through it.
  ASSERT_TRUE(wait_for_page(*window, "window.__VARNIMOTH__"));

  // Each invoke is settled into an ok or err object, so one rejection still returns the whole
  // result; the config code is sent with spaces around it, and the install call checked below must
  // carry it trimmed.
  const std::string result = call_js(*window, R"JS(
    const inv = __VARNIMOTH__.invoke;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const saved = await settle(inv('save_config', { daemonInstallConfig: ' code-1 ' }));
    const status = await settle(inv('status'));
    const stopped = await settle(inv('stop_daemon'));
    const out = status.ok ? JSON.parse(status.ok.output) : null;
    return { saved, configured: status.ok?.configured, build: status.ok?.daemon_build_id,
             health: out?.health, taskState: out?.taskState, stopped };
  )JS");
  // Parsing without exceptions turns bad output into a discarded value, which fails is_object and
  // prints the raw text.
  const auto v = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(v.is_object()) << result;
  EXPECT_EQ(v["saved"], (nlohmann::json{{"ok", "installed\n"}})) << result;
  EXPECT_EQ(v["configured"], true) << result;
  EXPECT_EQ(v["build"], BUILD_ID) << result;
  EXPECT_EQ(v["health"], true) << result;
  EXPECT_EQ(v["taskState"], "Running") << result;
  EXPECT_EQ(v["stopped"], (nlohmann::json{{"ok", "stopped\n"}})) << result;

  // The test binary's own path is what the install call must pass as the desktop executable.
  const std::string exe = platform::path_to_utf8(*platform::current_exe_path());
  bool install_seen = false;
  for (const auto& line : fakes::read_json_lines(scratch / "calls.jsonl"))
    if (line["args"].size() > 1 && line["args"][1] == "install") {
      install_seen = true;
      EXPECT_EQ(line["args"], (nlohmann::json{"daemon", "install", "--config", "code-1", "--deployment", "prod",
                                              "--desktop-executable", exe}));
    }
  EXPECT_TRUE(install_seen);

  // The tray's quit: marker, stop, then the loop ends with 0.
  ASSERT_TRUE(shell::gtk::activate_tray_item(app, "quit"));
  // The quit item activated above takes effect inside this loop, which must end with code 0 and
  // leave the quit marker written.
  const auto ended = shell::gtk::run(app);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(platform::read_file(desktop::quit_marker_path()).value_or(""), "quit\n");

  // Ends the daemon started before the shell was built.
  running->kill_and_wait();
}

}  // namespace
