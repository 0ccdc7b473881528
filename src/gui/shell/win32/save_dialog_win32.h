// The system's save dialog (IFileSaveDialog) on the calling thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vdesk::shell::win32 {

// Offers `proposed_name` as the file name; modal for `owner` (a window
// handle, or none), no filters, folder or title of our own. None when the
// user cancels or the dialog fails.
std::optional<std::filesystem::path> run_save_dialog(const std::string& proposed_name, void* owner = nullptr);

}  // namespace vdesk::shell::win32
