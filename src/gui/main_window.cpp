/*
 * Sizes, places and shows the main window and runs the tray icon and menu. Closing the window only
 * hides it; the tray brings it back or quits. A maximise that layout_main_window wants while the
 * window is hidden is saved in MAXIMIZE_ON_SHOW and carried out by the next show_main_window.
 */
#include "gui/main_window.h"

#include <algorithm>

#include "common/json.h"
#include "varnimoth/app_context/app_context.h"

namespace vdesk::gui {

// Set only by layout_main_window for a hidden window, and cleared by the first show_main_window
// that reads it.
std::atomic<bool> MAXIMIZE_ON_SHOW{false};

// Example: a 2560x1440 monitor at scale 2 gives W=1280 and H=720, so the size is 1264x672 and no
// min_size is set, because the minimum stays at 1024x640; the position is X+0, Y+0. With W=1030,
// avail_w is 1014, so the width becomes 1024 and the window is maximised.
std::optional<MainWindowLayout> compute_main_window_layout(const shell::Monitor& monitor) {
  const double s = monitor.scale_factor;
  // Also rejects a zero, negative or NaN scale, which would break every division below.
  if (!(s > 0)) return std::nullopt;
  const double W = monitor.width / s;
  const double H = monitor.height / s;
  const double X = monitor.x / s;
  const double Y = monitor.y / s;
  const double avail_w = std::max(W - 16, 1.0);
  const double avail_h = std::max(H - 48, 1.0);

  MainWindowLayout layout;
  // A work area from 1024 up to 1040 wide cannot hold the minimum width with
  // its margin: the window takes the minimum and is maximised instead.
  const bool narrow = W >= 1024 && avail_w < 1024;
  layout.size.width = narrow ? 1024 : std::min(avail_w, 1280.0);
  layout.size.height = std::min(avail_h, 800.0);
  layout.maximize = narrow;

  const double min_w = W >= 1024 ? 1024 : avail_w;
  const double min_h = std::min(avail_h, 640.0);
  // A min_size is set only when the work area is smaller than 1024x640.
  if (min_w < 1024 || min_h < 640) layout.min_size = shell::LogicalSize{min_w, min_h};

  layout.position.x = X + (W - 16 - layout.size.width) * 0.5;
  layout.position.y = Y + (H - 48 - layout.size.height) * 0.5;
  return layout;
}

std::optional<shell::Monitor> monitor_of(shell::Window& window) {
  // Falls back to the primary monitor when the current one cannot be found.
  if (auto current = window.current_monitor(); current && *current) return *current;
  if (auto primary = window.primary_monitor(); primary && *primary) return *primary;
  return std::nullopt;
}

void layout_main_window(shell::Window& window, bool visible) {
  const auto monitor = monitor_of(window);
  if (!monitor) return;
  const auto layout = compute_main_window_layout(*monitor);
  if (!layout) return;

  // Every request may fail; the next one is still sent.
  if (layout->min_size) (void)window.set_min_size(*layout->min_size);
  (void)window.set_size(layout->size);
  (void)window.set_position(layout->position);
  if (layout->maximize) {
    if (visible)
      (void)window.maximize();
    else
      MAXIMIZE_ON_SHOW.store(true);
  }
}

void show_main_window(shell::App& app) {
  const auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  // The exchange clears the flag, so only the first show after such a layout maximises the window.
  if (MAXIMIZE_ON_SHOW.exchange(false)) (void)window->maximize();
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested || window.label() != kMainWindowLabel) return;
  // The app keeps running in the tray; show_main_window brings the window back.
  event.prevent_close();
  (void)window.hide();
}

shell::Result build_tray(shell::App& app, const std::string& tooltip) {
  shell::TrayOptions options;
  // The ids "open" and "quit" are the ones that on_tray_menu_event matches.
  options.menu = {{"open", "打开", true}, {"quit", "停止服务并退出", true}};
  options.tooltip = tooltip;
  const auto& icon = app.context().default_window_icon;
  // Without RGBA data the tray is created without an icon.
  if (icon.rgba) {
    const auto bytes = icon.bytes();
    options.icon = shell::TrayIcon{{bytes.begin(), bytes.end()}, icon.width, icon.height};
  }
  options.on_menu_event = on_tray_menu_event;
  options.on_icon_event = on_tray_icon_event;
  return app.create_tray(options);
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    // Already on the main thread: run it here and wait. A failure leaves the
    // application running, and the user sees why rather than nothing.
    if (auto quit = quit_daemon(app); !quit) show_quit_failure(app, quit.error());
  }
}

void show_quit_failure(shell::App& app, std::string_view error) {
  show_main_window(app);
  json::ObjectWriter payload;
  payload.string("message", error);
  app.emit_all(kQuitFailedEvent, payload.finish());
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  // Only the release of the left button shows the window, so one click shows it once.
  if (event.kind == E::Kind::click && event.button == E::Button::left && event.state == E::ButtonState::up)
    show_main_window(app);
}

}  // namespace vdesk::gui
