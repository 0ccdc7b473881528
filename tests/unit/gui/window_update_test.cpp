// The window's update commands end to end: a copy of the built program
// installed by the updater, a configured (fake) connector, a loopback feed
// with the next build. A driver process calls the commands through the
// dispatcher as the page would and then ends; the updater swaps the new copy
// in, runs its after-update hook and starts it.
#include <gtest/gtest.h>

#include <future>

#include "desktop/paths.h"
#include "fakes/fakes.h"
#include "gui/dispatcher.h"
#include "gui/update_commands.h"
#include "unit/gui/page_call.h"
#include "unit/update/support.h"
#include "update/update_manager.h"

namespace vdesk::update {
namespace {

using namespace testing;

// One page call through the dispatcher: "ok <json>" or "error <json>".
std::string call(gui_tests::FakeApp& app, const std::shared_ptr<const gui::CommandRegistry>& bodies,
                 const std::string& command) {
  auto [invoke, reply] = gui_tests::make_call(command, "{}");
  auto future = reply->reply.get_future();
  if (!gui::dispatch_command(app, bodies, invoke)) return "unhandled";
  if (future.wait_for(120s) != std::future_status::ready) return "no reply";
  const auto p = future.get();
  return (p.kind == shell::ReplyPayload::Kind::error ? "error " : "ok ") + p.json;
}

// The page's side of an update of `program`, one reply per line into `out`.
// The first line comes from the bodies as the window registers them: this
// driver is no installed copy. It then runs on as a window does, until the
// program is told to end (true), or for 90 s.
bool drive(const fs::path& program, const fs::path& out) {
  gui_tests::FakeApp app;
  auto window = std::make_shared<gui::CommandRegistry>();
  gui::install_command_modules(*window, app.state());
  std::string lines = "registered " + call(app, window, "update_status") + "\n";

  auto bodies = std::make_shared<gui::CommandRegistry>();
  gui::install_update_commands(*bodies, [program] { return gui::installed_self_update_deps(program); });
  for (const char* c :
       {"update_status", "update_apply", "update_check", "update_download", "update_status", "update_apply"})
    lines += std::string(c) + " " + call(app, bodies, c) + "\n";
  fakes::spit(out, lines);
  return fakes::eventually([&] { return app.exit_requested.load(); }, 90s);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
    out.push_back(text.substr(start, end - start));
  return out;
}

// The connector command lines that `binary` (VARNIMOTH_DESKTOP_BINARY) ran.
std::vector<std::string> connector_calls(const fs::path& log, const fs::path& binary) {
  std::vector<std::string> out;
  for (const auto& line : fakes::read_json_lines(log)) {
    if (line["env"].value("VARNIMOTH_DESKTOP_BINARY", "") != platform::path_to_utf8(binary)) continue;
    std::string joined;
    for (const auto& a : line["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
    out.push_back(joined);
  }
  return out;
}

// "Install and restart": once the page has the answer of update_apply the
// program ends by itself (nothing outside ends it), and the new copy runs.
TEST(WindowUpdate, DownloadAndApplyThroughTheDispatcherThenTheProgramEndsAndTheNewCopyRuns) {
  const Builds b;
  ASSERT_FALSE(b.old_bytes.empty());
  ASSERT_FALSE(b.next_bytes.empty());
  const fs::path base = fakes::scratch("window-update");
  const fs::path source = base / "source", inst = base / "inst", log = inst / "updater.log";
  const fs::path calls = base / "connector-calls.jsonl";
  fakes::ScopedEnv no_code("VARNIMOTH_ENV", std::nullopt);
  fakes::ScopedEnv fake_log("VARNIMOTH_FAKE_LOG", platform::path_to_utf8(calls));
  fakes::install_fake_schtasks(base / "tasks");
  fakes::install_fake_reg(base / "registry");

  // The connector: configured, not running, stops on request and then reports its task ready.
  const auto code = desktop::resolve_deployment();
  ASSERT_TRUE(code.has_value()) << code.error();
  const auto data = desktop::data_root(*code);
  ASSERT_TRUE(data.has_value());
  // A machine without an earlier connector or hook log.
  fs::remove_all(desktop::install_root(*code));
  fs::remove_all(*data);
  fakes::spit(*data / "daemon-config.json", R"({"serverUrl":"https://server.test","computerId":5})");
  const nlohmann::json connector = {{"commands",
                                     {{"daemon stop", {{"stdout", "stopped\n"}}},
                                      {"daemon status --json", {{"stdout", R"({"taskState":"Ready"})"}}}}}};
  fakes::make_connector(source / "daemon", connector);
  fs::copy_file(b.program, source / program_name());

  ASSERT_EQ(run(b.updater, {"install", "--source", source.string(), "--version", "1.0.0", "--target", inst.string()}),
            0)
      << fakes::slurp(log);
  const fs::path program = inst / "app-1.0.0" / program_name();
  ASSERT_TRUE(fs::exists(program));
  // The after-install hook placed the packaged connector where the window runs it.
  EXPECT_TRUE(fakes::slurp(desktop::installed_daemon_exe()) == fakes::slurp(source / "daemon" / "varnimoth.exe"));
  const fs::path hook_log = desktop::install_root(*code) / "logs" / "install-hook.log";
  const auto hook_lines_before = lines_of(fakes::slurp(hook_log));
  ASSERT_FALSE(hook_lines_before.empty()) << fakes::slurp(hook_log);
  EXPECT_EQ(hook_lines_before.back(), "install hook ok") << fakes::slurp(hook_log);
  wait_for_started_programs(log);
  fs::remove(calls);

  // Release 1.1.0: the next build with the same fake connector packaged beside it.
  const std::string packaged = fakes::slurp(source / "daemon" / "varnimoth.exe");
  FeedServer feed;
  feed.put("p", b.next_bytes);
  feed.put("c", packaged);
  feed.set_feed(feed_json(
      {release_json("1.1.0", {{program_name(), "files/p", b.next_bytes.size(), fakes::sha256_hex(b.next_bytes)},
                              {"daemon/varnimoth.exe", "files/c", packaged.size(), fakes::sha256_hex(packaged)}})}));
  fakes::ScopedEnv feed_url("VARNIMOTH_DESKTOP_UPDATE_URL", " " + feed.feed_url() + "/ ");
  const fs::path replies = base / "replies.txt";
  auto driver = platform::start_process(*platform::current_exe_path(),
                                        {"--drive-window-update", program.string(), replies.string()}, base);
  ASSERT_TRUE(driver.has_value()) << driver.error();
  const auto driver_pid = (*driver)->pid();
  // It ends itself, well before the updater would ask it to.
  ASSERT_EQ((*driver)->wait(180s), 0u) << fakes::slurp(log);

  EXPECT_EQ(
      lines_of(fakes::slurp(replies)),
      (std::vector<std::string>{
          R"(registered ok {"currentVersion":"","pendingVersion":null,"supported":false,)"
          R"("reason":"当前是开发构建，不能自动更新","feedConfigured":false,"feedReason":null,"feedErrorKind":null})",
          R"(update_status ok {"currentVersion":"1.0.0","pendingVersion":null,"supported":true,"reason":null,)"
          R"("feedConfigured":true,"feedReason":null,"feedErrorKind":null})",
          R"(update_apply error "还没有下载更新，请先下载")",
          R"(update_check ok {"availableVersion":"1.1.0"})",
          R"(update_download ok {"version":"1.1.0"})",
          R"(update_status ok {"currentVersion":"1.0.0","pendingVersion":"1.1.0","supported":true,"reason":null,)"
          R"("feedConfigured":true,"feedReason":null,"feedErrorKind":null})",
          "update_apply ok null",
      }));
  // The window stopped the connector once, then asked for its task until it was down; never started it again.
  const auto asked = connector_calls(calls, *platform::current_exe_path());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "daemon stop");
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], "daemon status --json") << i;

  // The updater waited for the driver, swapped the copy in, ran the hook of the new copy and started it.
  ASSERT_TRUE(wait_for_text(log, "updated to 1.1.0", 120s)) << fakes::slurp(log);
  const std::string text = fakes::slurp(log);
  EXPECT_NE(text.find("hook --varnimoth-after-update 1.1.0 exit 0"), std::string::npos) << text;
  EXPECT_NE(text.find("started " + shown(inst / "app-1.1.0" / program_name())), std::string::npos) << text;
  EXPECT_TRUE(platform::wait_for_pid_exit(driver_pid, 1s));
  EXPECT_EQ(text.find("asking the program to end"), std::string::npos) << text;
  // Its ending left no quit marker, and the autostart value names the new copy.
  EXPECT_FALSE(fs::exists(desktop::quit_marker_path()));
  EXPECT_EQ(autostart_value(base / "registry"), connector::autostart_data(inst / "app-1.1.0" / program_name()));
  const auto m = read_manifest(inst);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "1.1.0");
  EXPECT_EQ(copies_in(inst), std::vector<std::string>{"app-1.1.0"});
  EXPECT_TRUE(fakes::slurp(inst / "app-1.1.0" / program_name()) == b.next_bytes) << "not the next build's program";
  // An update writes exactly one line to the hook log: the task alignment's report.
  const auto hook_lines = lines_of(fakes::slurp(hook_log));
  ASSERT_EQ(hook_lines.size(), hook_lines_before.size() + 1) << fakes::slurp(hook_log);
  EXPECT_EQ(hook_lines.back().find("align host task failed"), std::string::npos) << hook_lines.back();
  EXPECT_EQ(version_of(inst / "app-1.1.0" / program_name(), base / "version.txt"), b.next_id + "\n");
  wait_for_started_programs(log);
}

}  // namespace

}  // namespace vdesk::update

// The window tests' program. The window-update test starts it again as the
// page's side of the update, a process the updater waits for:
// `<exe> --drive-window-update PROGRAM OUT`.
int main(int argc, char** argv) {
  using namespace vdesk;
  platform::init_process(argc, argv);
  const auto args = platform::process_arguments();
  if (args && args->size() >= 2 && args->at(1) == "--drive-window-update") {
    if (args->size() != 4) return 2;
    return update::drive(platform::path_from_utf8(args->at(2)), platform::path_from_utf8(args->at(3))) ? 0 : 4;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
