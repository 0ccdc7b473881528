// The window "main" and the tray: placing the window in its monitor's work
// area, showing it again, turning its close into a hide, and the tray icon
// with its two-entry menu. Main thread only.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "gui/shell/shell.h"

namespace vdesk::gui {

inline constexpr std::string_view kMainWindowLabel = "main";
// Sent to the pages when the tray's quit failed; payload {"message": text}.
inline constexpr std::string_view kQuitFailedEvent = "quit-failed";

// Set when a window that is still hidden is to be maximised at its first showing.
extern std::atomic<bool> MAXIMIZE_ON_SHOW;

// What the layout asks of the window, in logical pixels.
struct MainWindowLayout {
  std::optional<shell::LogicalSize> min_size;  // only when below 1024 x 640
  shell::LogicalSize size;
  shell::LogicalPosition position;
  bool maximize = false;
};

// The layout for a monitor; nullopt when the scale factor is not positive.
std::optional<MainWindowLayout> compute_main_window_layout(const shell::Monitor& monitor);

// The window's monitor, else the primary one; none when neither is known.
std::optional<shell::Monitor> monitor_of(shell::Window& window);
void layout_main_window(shell::Window& window, bool visible);
void show_main_window(shell::App& app);
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

shell::Result build_tray(shell::App& app, const std::string& tooltip);
void on_tray_menu_event(shell::App& app, std::string_view item_id);
// The tray's quit failed: the main window comes up and its page shows why.
void show_quit_failure(shell::App& app, std::string_view error);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// The body of `quit_daemon` that the tray's "quit" runs (the connector
// commands provide it).
shell::Result quit_daemon(shell::App& app);

}  // namespace vdesk::gui
