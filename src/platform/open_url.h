// Handing a web link to the user's default browser (or a mailto: link to
// the mail handler): ShellExecuteExW on Windows, xdg-open elsewhere. The
// link must already be checked: a parsed http(s) URL or a mailto: link.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace vdesk::platform {

// Error: the system's text for a failed start.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace vdesk::platform
