/*
 * Checks the main window's placement, showing and closing, the tray and the link window's layout
 * against fake app and window objects that record each request by name, in order.
 * layout_main_window takes the current monitor, or the primary one when that fails. It divides the
 * physical work area by the scale factor, then requests minimum size when needed, size, position
 * and maximise. A narrow window laid out while hidden instead sets the process-wide
 * MAXIMIZE_ON_SHOW flag, which the next show_main_window uses and clears, so tests clear it first.
 */
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "gui/main_window.h"
#include "gui/page_commands.h"

namespace gui_tests {
namespace {

using gui::MAXIMIZE_ON_SHOW;

// One placement row: the monitor's physical work area and scale, then the expected logical size,
// minimum size, offset and whether the window is maximised at once.
struct LayoutCase {
  const char* name;
  shell::Monitor monitor;
  shell::LogicalSize size;
  std::optional<shell::LogicalSize> min_size;
  shell::LogicalPosition offset;  // from the work area's logical origin
  bool maximize;
};

// The placement table, with the work area at an offset so the origin counts.
const LayoutCase kLayouts[] = {
    {"full_hd", {100, 40, 1920, 1040, 1}, {1280, 800}, std::nullopt, {312, 96}, false},
    {"laptop", {100, 40, 1366, 728, 1}, {1280, 680}, std::nullopt, {35, 0}, false},
    {"narrow", {100, 40, 1030, 700, 1}, {1024, 652}, std::nullopt, {-5, 0}, true},
    {"just_wide_enough", {100, 40, 1040, 700, 1}, {1024, 652}, std::nullopt, {0, 0}, false},
    {"small", {100, 40, 1000, 600, 1}, {984, 552}, shell::LogicalSize{984, 552}, {0, 0}, false},
    {"scaled", {150, 60, 2880, 1620, 1.5}, {1280, 800}, std::nullopt, {312, 116}, false},
    {"tiny", {0, 0, 10, 20, 1}, {1, 1}, shell::LogicalSize{1, 1}, {-3.5, -14.5}, false},
};

// In the scaled row, 2880 x 1620 at 1.5 is 1920 x 1080 logical, 40 taller than full_hd, so y grows
// by 20 (96 to 116) while x stays 312. narrow (1030 wide) is maximised; just_wide_enough (1040) is
// not.
TEST(MainWindowLayout, EveryRowOfTheTable) {
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    // The flag is process-wide, so each row starts with it cleared.
    MAXIMIZE_ON_SHOW = false;
    FakeApp app;
    FakeWindow window(opts("main"));
    window.current = c.monitor;
    gui::layout_main_window(window, true);
    // The expected origin is the physical one over the scale: 150 / 1.5 = 100 and 60 / 1.5 = 40 in
    // the scaled row.
    const double X = c.monitor.x / c.monitor.scale_factor;
    const double Y = c.monitor.y / c.monitor.scale_factor;
    ASSERT_TRUE(window.size);
    EXPECT_DOUBLE_EQ(window.size->width, c.size.width);
    EXPECT_DOUBLE_EQ(window.size->height, c.size.height);
    EXPECT_EQ(window.min_size.has_value(), c.min_size.has_value());
    if (c.min_size && window.min_size) {
      EXPECT_DOUBLE_EQ(window.min_size->width, c.min_size->width);
      EXPECT_DOUBLE_EQ(window.min_size->height, c.min_size->height);
    }
    ASSERT_TRUE(window.position);
    EXPECT_DOUBLE_EQ(window.position->x, X + c.offset.x);
    EXPECT_DOUBLE_EQ(window.position->y, Y + c.offset.y);
    EXPECT_EQ(window.maximized, c.maximize);
    // Requests go out as minimum size (when needed), size, position, maximise.
    std::vector<std::string> order;
    if (c.min_size) order.push_back("min_size");
    order.insert(order.end(), {"size", "position"});
    if (c.maximize) order.push_back("maximize");
    EXPECT_EQ(window.requests, order);
    // A visible window is maximised directly, so the deferred flag stays clear.
    EXPECT_FALSE(MAXIMIZE_ON_SHOW);
  }
}

TEST(MainWindowLayout, MonitorFallbacksAndBadScale) {
  MAXIMIZE_ON_SHOW = false;
  {
    // No current monitor (a hidden window): the primary one.
    FakeWindow window(opts("main"));
    window.current = std::unexpected(std::string("not realised"));
    window.primary = shell::Monitor{0, 0, 1920, 1040, 1};
    gui::layout_main_window(window, true);
    ASSERT_TRUE(window.size);
    EXPECT_DOUBLE_EQ(window.size->width, 1280);
  }
  // A scale of zero or below gives no requests at all, as does a window with neither a current nor
  // a primary monitor.
  for (double scale : {0.0, -1.0}) {
    FakeWindow window(opts("main"));
    window.current = shell::Monitor{0, 0, 1920, 1040, scale};
    gui::layout_main_window(window, true);
    EXPECT_TRUE(window.requests.empty());
  }
  {
    FakeWindow window(opts("main"));  // neither monitor
    gui::layout_main_window(window, true);
    EXPECT_TRUE(window.requests.empty());
  }
  {
    // A failing request does not stop the next one.
    FakeWindow window(opts("main"));
    // Every request fails, yet each is still tried in order.
    window.fail_requests = true;
    window.current = shell::Monitor{0, 0, 1000, 600, 1};
    gui::layout_main_window(window, true);
    EXPECT_EQ(window.requests, (std::vector<std::string>{"min_size", "size", "position"}));
  }
}

TEST(MainWindowLayout, HiddenNarrowWindowIsMaximisedAtItsFirstShowingOnly) {
  MAXIMIZE_ON_SHOW = false;
  FakeApp app;
  ASSERT_TRUE(app.create_window(opts("main", false)));
  auto& window = app.window("main");
  window.current = shell::Monitor{0, 0, 1030, 700, 1};
  // Laid out while hidden, the narrow window is not maximised now; the flag defers that to the
  // first show.
  gui::layout_main_window(window, false);
  EXPECT_FALSE(window.maximized);
  EXPECT_TRUE(MAXIMIZE_ON_SHOW);

  gui::show_main_window(app);
  // The first show adds maximize after focus and clears the flag, so the second show below does
  // not maximise again.
  EXPECT_EQ(window.requests, (std::vector<std::string>{"size", "position", "unminimize", "show", "focus", "maximize"}));
  EXPECT_FALSE(MAXIMIZE_ON_SHOW);

  window.requests.clear();
  window.maximized = false;
  gui::show_main_window(app);
  EXPECT_EQ(window.requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST(MainWindow, CloseHidesMainOnlyAndShowingWithoutAWindowDoesNothing) {
  FakeApp app;
  gui::show_main_window(app);  // no "main" yet: nothing happens

  for (const char* label : {"main", "print", "link"}) {
    FakeWindow window(opts(label));
    shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
    // Only main has its close prevented, and it is hidden instead; print and link are left to
    // close and stay visible here.
    gui::on_main_window_event(window, close);
    const bool main = std::string(label) == "main";
    EXPECT_EQ(close.close_prevented, main) << label;
    EXPECT_EQ(window.visible, !main) << label;
  }
  FakeWindow window(opts("main"));
  shell::WindowEvent destroyed{shell::WindowEvent::Kind::destroyed};
  // A destroyed event makes no request.
  gui::on_main_window_event(window, destroyed);
  EXPECT_TRUE(window.requests.empty());
}

TEST(Tray, MenuTooltipIconAndEventsBringTheWindowBack) {
  MAXIMIZE_ON_SHOW = false;
  FakeApp app;
  ASSERT_TRUE(app.create_window(opts("main")));
  ASSERT_TRUE(gui::build_tray(app, "岚梭工坊"));
  ASSERT_TRUE(app.tray);
  const auto& tray = *app.tray;
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "open");
  EXPECT_EQ(tray.menu[0].text, "打开");
  EXPECT_EQ(tray.menu[1].id, "quit");
  EXPECT_EQ(tray.menu[1].text, "停止服务并退出");
  EXPECT_TRUE(tray.menu[0].enabled && tray.menu[1].enabled);
  EXPECT_EQ(tray.tooltip, "岚梭工坊");
  ASSERT_TRUE(tray.icon);
  EXPECT_EQ(tray.icon->width, 32u);
  // The icon is 32 wide, and 4096 bytes is 32 x 32 pixels of 4 RGBA bytes.
  EXPECT_EQ(tray.icon->rgba.size(), 4096u);

  auto& window = app.window("main");
  using E = shell::TrayIconEvent;
  struct IconCase {
    E event;
    bool shows;
  };
  // Only a left-button click on release brings the window back; press, right button, double click
  // and move do not.
  const IconCase cases[] = {
      {{E::Kind::click, E::Button::left, E::ButtonState::up}, true},
      {{E::Kind::click, E::Button::left, E::ButtonState::down}, false},
      {{E::Kind::click, E::Button::right, E::ButtonState::up}, false},
      {{E::Kind::double_click, E::Button::left, E::ButtonState::up}, false},
      {{E::Kind::move, E::Button::left, E::ButtonState::up}, false},
  };
  for (const auto& c : cases) {
    window.visible = false;
    window.requests.clear();
    tray.on_icon_event(app, c.event);
    EXPECT_EQ(window.visible, c.shows);
    if (c.shows) {
      EXPECT_EQ(window.requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
    }
  }

  window.visible = false;
  tray.on_menu_event(app, "open");
  EXPECT_TRUE(window.visible);

  window.requests.clear();
  // An unknown menu id does nothing and sets no exit code.
  tray.on_menu_event(app, "something-else");
  EXPECT_TRUE(window.requests.empty());
  EXPECT_FALSE(app.exit_code);
}

TEST(Tray, AFailureGoesBackToTheCaller) {
  FakeApp app;
  app.fail_tray = true;
  const auto built = gui::build_tray(app, "x");
  ASSERT_FALSE(built);
  // The app's own failure text comes back unchanged.
  EXPECT_EQ(built.error(), "no tray for you");
}

// The link window on the main window's monitor: 1024 x 768 where that fits
// with the frame's margins, centred in the work area, wherever that is.
TEST(LinkWindowLayout, FitsAndCentresInTheWorkArea) {
  struct Case {
    const char* name;
    shell::Monitor monitor;
    shell::LogicalSize size;
    shell::LogicalPosition position;
  };
  // The small row shows the margins: 1024 - 16 = 1008 wide and 640 - 48 = 592 high. Positions are
  // absolute, so the second monitor adds its origin 1920.
  const Case cases[] = {
      {"full_hd", {0, 0, 1920, 1040, 1}, {1024, 768}, {440, 112}},
      {"second_monitor", {1920, 0, 1280, 800, 1}, {1024, 752}, {1920 + 120, 0}},
      {"small", {0, 0, 1024, 640, 1}, {1008, 592}, {0, 0}},
      {"panel_on_top", {0, 32, 1366, 736, 1}, {1024, 688}, {163, 32}},
      {"scaled", {0, 0, 2880, 1620, 2}, {1024, 762}, {200, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = gui::compute_link_window_layout(c.monitor);
    ASSERT_TRUE(layout);
    EXPECT_DOUBLE_EQ(layout->size.width, c.size.width);
    EXPECT_DOUBLE_EQ(layout->size.height, c.size.height);
    EXPECT_DOUBLE_EQ(layout->position.x, c.position.x);
    EXPECT_DOUBLE_EQ(layout->position.y, c.position.y);
  }
  // A zero scale gives no layout.
  EXPECT_FALSE(gui::compute_link_window_layout({0, 0, 1920, 1040, 0}));
}

}  // namespace
}  // namespace gui_tests
