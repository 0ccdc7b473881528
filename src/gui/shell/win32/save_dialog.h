// The system's save dialog (IFileSaveDialog) on the calling thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vdesk::shell::win32 {

// Offers `proposed_name` as the file name; no owner window, filters, folder
// or title of our own. None when the user cancels or the dialog fails.
std::optional<std::filesystem::path> run_save_dialog(const std::string& proposed_name);

}  // namespace vdesk::shell::win32
