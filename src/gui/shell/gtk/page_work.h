// WebKitGTK work behind the layer's capture, PDF and save-dialog calls.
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

Result snapshot_visible(WebKitWebView* view, std::function<void(std::expected<gui::RgbaImage, std::string>)> done);
Result print_pdf_file(WebKitWebView* view, const std::filesystem::path& target, std::function<void(Result)> done);
std::optional<std::filesystem::path> run_save_dialog(const std::string& proposed_name);

}  // namespace vdesk::shell::gtk
