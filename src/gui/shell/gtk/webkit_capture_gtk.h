// WebKitGTK work behind the layer's capture and PDF calls. Main thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "gui/shell/rgba_image.h"
#include "gui/shell/shell.h"

namespace vdesk::shell::gtk {

Result snapshot_visible(WebKitWebView* view, std::function<void(std::expected<RgbaImage, std::string>)> done);
Result print_pdf_file(WebKitWebView* view, const std::filesystem::path& target, std::function<void(Result)> done);

}  // namespace vdesk::shell::gtk
