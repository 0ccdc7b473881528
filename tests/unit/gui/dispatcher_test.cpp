/*
 * Checks the command dispatcher against a fake app: the fixed command table and its exact name
 * lookup, argument decoding with errors that name the key and the command, and the reply kind
 * built from each body's outcome. It also covers the responder's single-reply rule and which
 * thread or pool runs a body. Each test registers bodies in a shared CommandRegistry. Calls are
 * made with make_call, or with the dispatch helper, which returns the reply the fake channel
 * received. The last test installs the shipped command modules and requires a body for every table
 * entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "common/json.h"
#include "fake_shell.h"
#include "gui/dispatcher_testing.h"
#include "gui/shell/worker_pool_testing.h"
#include "page_call.h"

namespace gui_tests {
namespace {

using gui::CommandOutcome;
using gui::CommandRegistry;

// The table has 31 entries with 31 distinct names. Lookup is exact, so case changes, surrounding
// spaces, a prefix and the empty string all miss.
TEST(CommandTable, ThirtyOneNamesMatchedExactly) {
  const auto table = gui::command_table();
  ASSERT_EQ(table.size(), 31u);
  std::set<std::string_view> names;
  for (const auto& spec : table) names.insert(spec.name);
  EXPECT_EQ(names.size(), 31u);
  EXPECT_NE(gui::find_command("status"), nullptr);
  for (const char* near_miss : {"Status", "status ", " status", "statu", "STATUS", ""})
    EXPECT_EQ(gui::find_command(near_miss), nullptr) << near_miss;

  // A few rows whose shape later modules rely on.
  const auto* capture = gui::find_command("capture_webview");
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->reply, gui::ReplyKind::raw_bytes);
  ASSERT_EQ(capture->args.size(), 5u);
  EXPECT_EQ(capture->args[0].kind, gui::ArgKind::window);
  EXPECT_EQ(capture->args[4].key, "quality");
  EXPECT_EQ(gui::find_command("local_server_install")->error, gui::ErrorKind::command_error);
  EXPECT_EQ(gui::find_command("local_server_install")->runs_on, gui::RunsOn::blocking_pool);
  EXPECT_EQ(gui::find_command("device_name")->runs_on, gui::RunsOn::main_thread);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  FakeApp app;
  auto bodies = std::make_shared<CommandRegistry>();
  for (const char* name : {"Status", "status ", "plugin:event|listen"}) {
    auto [invoke, call] = make_call(name, "{}");
    // Names outside the table, including a plugin event name, make dispatch_command return false
    // rather than replying with an error.
    EXPECT_FALSE(gui::dispatch_command(app, bodies, invoke)) << name;
  }
}

TEST(Dispatcher, ACommandWithoutABodyIsNotYetAvailable) {
  FakeApp app;
  auto bodies = std::make_shared<CommandRegistry>();
  // emplace adds the "main" window on the first pass only; later passes get the existing entry
  // back, so every command sees the same caller.
  for (const auto& spec : gui::command_table()) {
    // Arguments that every command accepts, so the body is what is missing.
    const auto reply = dispatch(app, bodies, std::string(spec.name),
                                R"({"enabled":true,"daemonInstallConfig":"c","html":"h","fileName":"f",)"
                                R"("contentLength":1,"rect":[0,0,1,1],"viewportWidth":800,"maxEdge":1,)"
                                R"("quality":90,"filename":"f","text":"t","url":"https://x"})",
                                app.windows.emplace("main", std::make_shared<FakeWindow>(opts("main"))).first->second);
    // With an empty registry, valid arguments reach the body lookup, and each command answers with
    // this fixed "not yet available" text.
    EXPECT_EQ(error_of(reply), "Command " + std::string(spec.name) + " is not yet available");
  }
}

// Every command gets a body that counts its runs. Each case below must be rejected during
// decoding, so the count stays at zero at the end.
TEST(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommandAndTheBodyDoesNotRun) {
  FakeApp app;
  auto bodies = std::make_shared<CommandRegistry>();
  std::atomic<int> runs{0};
  for (const auto& spec : gui::command_table())
    bodies->set_body(spec.name, [&](const gui::CommandArgs&) {
      ++runs;
      return CommandOutcome::null();
    });
  auto window = std::make_shared<FakeWindow>(opts("main"));

  struct Case {
    const char* command;
    const char* args;
    const char* key;
    const char* says;
  };
  // Integers must be whole and in range: -1, 12.5 and even 1e3 are rejected, as are 2^64 for a
  // u64, 256 for a u8 quality and 2^32 for a u32 maxEdge. rect accepts a four-item array or an
  // object with exactly x, y, w, h; a short array, a missing or repeated field or a string field
  // fails. save_file needs "filename", not "fileName", and a repeated top-level key is an error.
  const Case cases[] = {
      {"set_keep_awake", "{}", "enabled", "the key is missing"},
      {"set_keep_awake", R"({"enabled":"true"})", "enabled", "expected a boolean, found a string"},
      {"set_keep_awake", R"({"enabled":null})", "enabled", "expected a boolean, found null"},
      {"print_ready", R"({"contentLength":-1,"fileName":"a"})", "contentLength", "found a negative integer"},
      {"print_ready", R"({"contentLength":12.5,"fileName":"a"})", "contentLength", "found a floating-point number"},
      {"print_ready", R"({"contentLength":1e3,"fileName":"a"})", "contentLength", "found a floating-point number"},
      {"print_ready", R"({"contentLength":18446744073709551616,"fileName":"a"})", "contentLength",
       "expected an unsigned 64-bit integer"},
      {"save_file", R"({"fileName":"a.txt","text":"x"})", "filename", "the key is missing"},
      {"capture_webview", R"({"rect":[0,0,1,1],"viewportWidth":1,"maxEdge":1,"quality":256})", "quality",
       "out of range"},
      {"capture_webview", R"({"rect":[0,0,1,1],"viewportWidth":1,"maxEdge":4294967296,"quality":1})", "maxEdge",
       "out of range"},
      {"capture_webview", R"({"viewportWidth":1,"maxEdge":1,"quality":1})", "rect", "the key is missing"},
      {"capture_webview", R"({"rect":[0,0,1],"viewportWidth":1,"maxEdge":1,"quality":1})", "rect",
       "expected struct CaptureRect"},
      {"capture_webview", R"({"rect":{"x":0,"y":0,"w":1},"viewportWidth":1,"maxEdge":1,"quality":1})", "rect",
       "expected struct CaptureRect"},
      {"capture_webview", R"({"rect":{"x":0,"x":1,"y":0,"w":1,"h":1},"viewportWidth":1,"maxEdge":1,"quality":1})",
       "rect", "expected struct CaptureRect"},
      {"capture_webview", R"({"rect":{"x":"0","y":0,"w":1,"h":1},"viewportWidth":1,"maxEdge":1,"quality":1})", "rect",
       "expected struct CaptureRect"},
      {"capture_webview", R"({"rect":[0,0,1,1],"viewportWidth":"wide","maxEdge":1,"quality":1})", "viewportWidth",
       "expected a number"},
      {"open_external", R"({"url":1,"url":2})", "url", "the key is repeated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const std::string text = error_of(dispatch(app, bodies, c.command, c.args, window));
    // Each error text carries the key and the command in backticks, plus the phrase for the cause.
    EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }

  // Raw bytes, or JSON that is not an object, in place of the arguments.
  auto [raw, call] = make_call("save_file", "");
  // Replacing the JSON text with bytes tests the raw-bytes form of a call's arguments.
  raw.args = std::vector<std::uint8_t>{1, 2, 3};
  // The future is taken before dispatch because the reply is delivered through this call's
  // promise.
  auto future = call->reply.get_future();
  gui::dispatch_command(app, bodies, raw);
  EXPECT_NE(error_of(future.get()).find("found raw bytes"), std::string::npos);
  EXPECT_NE(error_of(dispatch(app, bodies, "set_keep_awake", "[true]")).find("expected a JSON object, found an array"),
            std::string::npos);

  // A command that needs the calling window, called from none.
  EXPECT_NE(error_of(dispatch(app, bodies, "capture_webview",
                              R"({"rect":[0,0,1,1],"viewportWidth":1,"maxEdge":1,"quality":1})"))
                .find("`window`"),
            std::string::npos);
  EXPECT_EQ(runs.load(), 0);
}

// Each outcome maps to a reply kind. text becomes an escaped JSON string, bytes become a byte
// reply and text_or_null becomes a string or null. record passes ready-made JSON through, or its
// error as error text. command_error gives an error reply carrying its JSON body unchanged, and
// error gives plain text. An outcome of a kind the command does not reply is turned into a "wrong
// kind" error.
TEST(Dispatcher, ArgumentsReachTheBodyAndRepliesHaveTheirKinds) {
  FakeApp app;
  auto bodies = std::make_shared<CommandRegistry>();
  bodies->set_body("save_config",
                   [](const gui::CommandArgs& a) { return CommandOutcome::text(a.text("daemonInstallConfig")); });
  bodies->set_body("capture_webview", [](const gui::CommandArgs& a) {
    const auto& r = a.rect("rect");
    EXPECT_EQ(a.window().label(), "main");
    return CommandOutcome::bytes({static_cast<std::uint8_t>(r.x), static_cast<std::uint8_t>(r.h),
                                  static_cast<std::uint8_t>(a.f64("viewportWidth")),
                                  static_cast<std::uint8_t>(a.u32("maxEdge") >> 24), a.u8("quality")});
  });
  bodies->set_body("save_file", [](const gui::CommandArgs& a) {
    return CommandOutcome::text_or_null(a.text("text") == "cancel" ? std::nullopt : std::optional(a.text("filename")));
  });
  bodies->set_body("read_logs",
                   [](const gui::CommandArgs&) { return CommandOutcome::record(std::string(R"({"files":[]})")); });
  bodies->set_body("desktop_settings", [](const gui::CommandArgs&) {
    return CommandOutcome::record(std::unexpected(std::string("writer failed")));
  });
  bodies->set_body("local_server_start", [](const gui::CommandArgs&) {
    return CommandOutcome::command_error(R"({"code":"env_unsupported","message":"m"})");
  });
  bodies->set_body("stop_daemon", [](const gui::CommandArgs&) { return CommandOutcome::error("stop failed"); });
  // A body that gives a kind its command does not reply is caught.
  bodies->set_body("start_daemon", [](const gui::CommandArgs&) { return CommandOutcome::bytes({1}); });
  auto window = std::make_shared<FakeWindow>(opts("main"));

  // Extra keys are ignored.
  auto r = dispatch(app, bodies, "save_config", R"({"daemonInstallConfig":"code \"1\"","extra":[1,2]})");
  EXPECT_EQ(r.kind, shell::ReplyPayload::Kind::json);
  EXPECT_EQ(r.json, R"("code \"1\"")");

  // The object form of rect accepts a fractional h and ignores the extra "z" key. Expected bytes:
  // x 7, h 9.5 truncated to 9, 4294967295 >> 24 = 255, quality 255.
  r = dispatch(
      app, bodies, "capture_webview",
      R"({"rect":{"x":7,"y":0,"w":1,"h":9.5,"z":"ignored"},"viewportWidth":800.25,"maxEdge":4294967295,"quality":255})",
      window);
  EXPECT_EQ(r.kind, shell::ReplyPayload::Kind::bytes);
  EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{7, 9, 32, 255, 255}));

  EXPECT_EQ(dispatch(app, bodies, "save_file", R"({"filename":"a.txt","text":"x"})").json, R"("a.txt")");
  EXPECT_EQ(dispatch(app, bodies, "save_file", R"({"filename":"a.txt","text":"cancel"})").json, "null");
  EXPECT_EQ(dispatch(app, bodies, "read_logs", "{}").json, R"({"files":[]})");
  EXPECT_EQ(error_of(dispatch(app, bodies, "desktop_settings", "{}")), "writer failed");
  r = dispatch(app, bodies, "local_server_start", "{}");
  // A command error keeps the error kind but carries the body's JSON, not a plain message.
  EXPECT_EQ(r.kind, shell::ReplyPayload::Kind::error);
  EXPECT_EQ(r.json, R"({"code":"env_unsupported","message":"m"})");
  EXPECT_EQ(error_of(dispatch(app, bodies, "stop_daemon", "{}")), "stop failed");
  EXPECT_NE(error_of(dispatch(app, bodies, "start_daemon", "{}")).find("wrong kind"), std::string::npos);
}

// One body throws a std::exception and the other throws a plain int. Both must still produce
// exactly one error reply that names the command.
TEST(Dispatcher, ExactlyOneReplyAlsoWhenTheBodyFails) {
  auto bodies = std::make_shared<CommandRegistry>();
  bodies->set_body("stop_daemon", [](const gui::CommandArgs&) -> CommandOutcome { throw std::runtime_error("boom"); });
  bodies->set_body("start_daemon", [](const gui::CommandArgs&) -> CommandOutcome { throw 42; });
  for (const char* name : {"stop_daemon", "start_daemon"}) {
    // The future is taken before dispatch so the reply cannot be lost if the pool answers first.
    auto [invoke, call] = make_call(name, "{}");
    auto future = call->reply.get_future();
    {
      FakeApp app;
      ASSERT_TRUE(gui::dispatch_command(app, bodies, invoke));
      ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
      // The app's pools end here: the call's task has finished, so no later
      // reply can still come.
    }
    const std::string text = error_of(future.get());
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // replies counts deliveries on the fake channel, so a second answer after the error would show
    // here.
    EXPECT_EQ(call->replies.load(), 1);
  }
}

// Copies of a Responder share one reply slot: the first send through any copy wins, and later
// sends return false. If the last copy is destroyed without sending, the channel still gets the
// fixed "ended without a reply" error.
TEST(Responder, FirstSendWinsAndADroppedChannelStillAnswers) {
  std::vector<shell::ReplyPayload> got;
  {
    shell::Responder r("status", [&](shell::ReplyPayload p) { got.push_back(std::move(p)); });
    shell::Responder copy = r;
    EXPECT_TRUE(copy.send(shell::ReplyPayload::ok_json("1")));
    EXPECT_FALSE(r.send(shell::ReplyPayload::ok_json("2")));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json, "1");
  {
    shell::Responder dropped("status", [&](shell::ReplyPayload p) { got.push_back(std::move(p)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(error_of(got[1]), "Command status ended without a reply");
}

TEST(Dispatcher, DeviceNameRunsInlineOthersOnTheirPools) {
  FakeApp app;
  auto bodies = std::make_shared<CommandRegistry>();
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  bodies->set_body("device_name", [&](const gui::CommandArgs&) {
    seen = std::this_thread::get_id();
    return CommandOutcome::text("PC");
  });
  // FakeApp runs main-thread work inline, so a main-thread command executes on the calling thread.
  EXPECT_EQ(dispatch(app, bodies, "device_name", "{}").json, R"("PC")");
  EXPECT_EQ(seen, caller);

  // Two status calls at once are answered independently: each waits for the
  // other, which only works when both run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bodies->set_body("status", [&](const gui::CommandArgs&) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // If the two bodies ran one after the other, this wait would time out after 60 s and each
    // would answer {"both":false}.
    const bool both = cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 2; });
    return CommandOutcome::record(std::string(both ? R"({"both":true})" : R"({"both":false})"));
  });
  auto [a, ca] = make_call("status", "{}");
  auto [b, cb] = make_call("status", "{}");
  auto fa = ca->reply.get_future();
  auto fb = cb->reply.get_future();
  gui::dispatch_command(app, bodies, a);
  gui::dispatch_command(app, bodies, b);
  EXPECT_EQ(fa.get().json, R"({"both":true})");
  EXPECT_EQ(fb.get().json, R"({"both":true})");
}

TEST(WorkerPool, LongWaitsDoNotStarveLaterCalls) {
  // Every started thread busy in a long wait: the next task gets a thread
  // of its own until the pool's size is reached.
  shell::WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 3; ++i) pool.submit([gate] { gate.wait(); });
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The extra task is served without growing the pool past its size of 4.
  EXPECT_LE(shell::WorkerPoolProbe::started_threads(pool), 4u);
  // Releasing the gate lets the three waiting tasks finish, so the pool can be torn down.
  release.set_value();
}

}  // namespace
}  // namespace gui_tests

namespace gui_tests {
namespace {

// The program as shipped: no command of the table is left without a body.
TEST(CommandModules, EveryCommandOfTheTableHasABody) {
  // The shipped modules are installed into a fresh registry and a fresh ManagedState, with no app
  // involved.
  gui::CommandRegistry commands;
  shell::ManagedState state;
  gui::install_command_modules(commands, state);
  for (const auto& spec : gui::command_table()) EXPECT_NE(commands.body(spec.name), nullptr) << spec.name;
}

}  // namespace
}  // namespace gui_tests
