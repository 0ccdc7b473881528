// WebKitGTK and GTK work behind the layer's capture, PDF and save-dialog calls.
// Main thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gui/shell/rgba_image.h"
#include "gui/shell/shell.h"

namespace vdesk::shell::gtk {

Result snapshot_visible(WebKitWebView* view, std::function<void(std::expected<RgbaImage, std::string>)> done);
Result print_pdf_file(WebKitWebView* view, const std::filesystem::path& target, std::function<void(Result)> done);
// What a window's frame and title bar take beyond its content, as the main
// window's layout counts them.
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 48;

// The save dialog offering `proposed_name`, modal for `owner` when there is
// one and no larger than its monitor's work area.
std::optional<std::filesystem::path> run_save_dialog(GtkWindow* owner, const std::string& proposed_name);

}  // namespace vdesk::shell::gtk
