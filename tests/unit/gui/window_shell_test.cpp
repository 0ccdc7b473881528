/*
 * Exercises the GUI shell's start-up pieces against a FakeApp: trimming of extra browser
 * arguments, the process-wide start-up error kept behind a lock that can be poisoned, setup_shell
 * building the main window, start-up thread and tray, and the second-instance handler.
 * gui::MAXIMIZE_ON_SHOW and the start-up error are global, so each test resets them before it
 * relies on them. setup_shell stops at the first failing step and returns that step's error text.
 */
#include <gtest/gtest.h>

#include <future>

#include "fake_shell.h"
#include "gui/main_window.h"
#include "gui/window_shell.h"

namespace gui_tests {
namespace {

// An unset, empty or all-blank value gives nullopt. Ideographic and no-break spaces count as
// blanks. Otherwise only the outer blanks are trimmed, so the space between two flags is kept.
TEST(ExtraBrowserArgs, TrimmedOrNothing) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},  {"", std::nullopt},
      {" \t\n\u3000", std::nullopt}, {"  --disable-gpu --lang=zh-CN\n", "--disable-gpu --lang=zh-CN"},
      {"\u3000--a\u00a0", "--a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gui::extra_browser_args_from(c.value), c.expected) << c.value.value_or("<unset>");
}

TEST(StartupError, TheFirstFailingStepIsStoredAndAPoisonedLockIsLeftAlone) {
  using Step = gui::StartupStep;
  const Step ok = [] { return std::expected<void, std::string>(); };
  const auto failing = [](std::string text) -> Step {
    return [text] { return std::expected<void, std::string>(std::unexpected(text)); };
  };
  int ensure_calls = 0;
  const Step counting = [&] {
    ++ensure_calls;
    return std::expected<void, std::string>();
  };

  // The error slot outlives each test, so it is cleared first; text from an earlier test would
  // otherwise leak into these checks.
  gui::clear_startup_error();
  // A failing first step stops the sequence, so the counting second step never runs and
  // ensure_calls stays 0.
  gui::startup_daemon_thread(failing("daemon seed is missing: /x/varnimoth.exe"), counting);
  EXPECT_EQ(gui::startup_error(), "daemon seed is missing: /x/varnimoth.exe");
  EXPECT_EQ(ensure_calls, 0);  // not started after a failed seed

  gui::startup_daemon_thread(ok, failing("start failed"));
  EXPECT_EQ(gui::startup_error(), "start failed");  // replaces the earlier text

  gui::startup_daemon_thread(ok, counting);  // success leaves it as it was
  EXPECT_EQ(gui::startup_error(), "start failed");
  EXPECT_EQ(ensure_calls, 1);

  gui::clear_startup_error();
  EXPECT_EQ(gui::startup_error(), std::nullopt);

  // A holder that ends abnormally poisons the lock for good: writes are
  // skipped and readers see nothing.
  gui::store_startup_error("before");
  try {
    auto guard = gui::STARTUP_ERROR().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(gui::STARTUP_ERROR().poisoned());
  gui::startup_daemon_thread(failing("after"), counting);
  // Once the lock is poisoned, the text "after" is not stored, and even the earlier "before" is no
  // longer readable.
  EXPECT_EQ(gui::startup_error(), std::nullopt);
  gui::clear_startup_error();
  EXPECT_EQ(gui::startup_error(), std::nullopt);
}

TEST(SetupShell, MainWindowLayoutStartupThreadAndTray) {
  for (const bool autostart : {false, true}) {
    SCOPED_TRACE(autostart ? "autostart" : "by hand");
    // The flag is global and may be left set by an earlier iteration or test.
    gui::MAXIMIZE_ON_SHOW = false;
    FakeApp app;
    app.next_primary = shell::Monitor{0, 0, 1030, 700, 1};  // narrow: asks for a maximise
    std::promise<void> thread_ran;
    const auto result = gui::setup_shell(autostart, app, [&] { thread_ran.set_value(); });
    ASSERT_TRUE(result) << result.error();

    auto& main = app.window("main");
    const auto& o = main.options;
    EXPECT_EQ(o.title, "岚梭工坊");
    EXPECT_EQ(o.url.kind, shell::WebviewUrl::Kind::app);
    EXPECT_EQ(o.url.value, "index.html");
    EXPECT_EQ(o.inner_size.width, 1280);
    EXPECT_EQ(o.inner_size.height, 800);
    ASSERT_TRUE(o.min_inner_size);
    EXPECT_EQ(o.min_inner_size->width, 1024);
    EXPECT_EQ(o.min_inner_size->height, 640);
    EXPECT_TRUE(o.resizable);
    EXPECT_TRUE(o.centered);
    // Started by hand, the window is shown and maximised at once. Under autostart it stays hidden,
    // and the maximise is deferred through MAXIMIZE_ON_SHOW.
    EXPECT_EQ(o.visible, !autostart);
    ASSERT_TRUE(main.size);  // laid out
    EXPECT_EQ(main.maximized, !autostart);
    EXPECT_EQ(gui::MAXIMIZE_ON_SHOW.load(), autostart);

    auto ran = thread_ran.get_future();
    // A thread that must run is waited for; one that must not gets a moment to show.
    const std::chrono::milliseconds wait = autostart ? std::chrono::milliseconds(200) : std::chrono::minutes(1);
    // By hand the thread must have run within a minute; under autostart it must not have run
    // within 200 ms.
    EXPECT_EQ(ran.wait_for(wait) == std::future_status::ready, !autostart);
    ASSERT_TRUE(app.tray);
    EXPECT_EQ(app.tray->tooltip, "岚梭工坊");
  }
}

// When the window step fails, setup_shell returns its error and never reaches the tray step.
TEST(SetupShell, WindowOrTrayFailureIsTheStepsError) {
  {
    FakeApp app;
    app.fail_window = true;
    const auto r = gui::setup_shell(true, app, [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no window for you");
    EXPECT_FALSE(app.tray);
  }
  {
    FakeApp app;
    app.fail_tray = true;
    const auto r = gui::setup_shell(true, app, [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray for you");
  }
}

TEST(SecondInstance, ShowsTheMainWindow) {
  gui::MAXIMIZE_ON_SHOW = false;
  FakeApp app;
  ASSERT_TRUE(app.create_window(opts("main", false)));
  // The handler restores the window in this order: unminimize, then show, then focus.
  gui::on_second_instance(app, {"varnimoth-desktop"}, "/tmp");
  EXPECT_TRUE(app.window("main").visible);
  EXPECT_EQ(app.window("main").requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

}  // namespace
}  // namespace gui_tests
