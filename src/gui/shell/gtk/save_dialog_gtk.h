// The system's save dialog on GTK. Main thread only.
#pragma once
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vdesk::shell::gtk {

// What a window's frame and title bar take beyond its content, as the main
// window's layout counts them.
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 48;

// The save dialog offering `proposed_name`, modal for `owner` when there is
// one and no larger than its monitor's work area.
std::optional<std::filesystem::path> run_save_dialog(GtkWindow* owner, const std::string& proposed_name);

}  // namespace vdesk::shell::gtk
