// Handing a web link to the user's default browser: ShellExecuteExW on
// Windows, xdg-open elsewhere. The link must already be a parsed http(s) URL.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace vdesk::platform {

// Error: the system's text for a failed start.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace vdesk::platform
