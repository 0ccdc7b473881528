// The system's own text for an error, written "message (os error N)": N is
// errno on POSIX and always the Windows error code on Windows, with the
// system's message for that code kept whole. One implementation per platform
// (platform/posix/os_error_posix.cpp, platform/win32/os_error_win32.cpp), in a library of
// its own so that the application context can use it too.
#pragma once
#include <cstdint>
#include <string>
#include <system_error>

namespace vdesk::platform {

std::string os_error_text(std::uint32_t code);
// The last error of the calling thread (errno / GetLastError).
std::string last_error_text();
// A code of the system's category as above. On Windows a code of another
// category is no Windows code: its message is given without a number.
std::string error_text(const std::error_code& ec);

}  // namespace vdesk::platform
