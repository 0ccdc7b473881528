// Telling the user of a failure the program cannot go on from, where a
// program without a console is seen: a message box of the system's on
// Windows (none on Linux, where the window shell's standard error is seen).
#pragma once
#include <string_view>

namespace vdesk::platform {

// Shows `text` under `title` and returns once the user has closed it. When
// VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE names a file, the box is not shown:
// {"title": ..., "text": ...} is appended to that file as one line instead,
// where a test reads what the user would have seen.
void show_error_box(std::string_view title, std::string_view text);

// The backend's own box, without the harness (message_box_win32.cpp,
// message_box_posix.cpp).
void show_native_error_box(std::string_view title, std::string_view text);

}  // namespace vdesk::platform
