/*
 * Hands a link, as UTF-16, to the shell's default action for it. A link that is not valid Unicode,
 * or that the shell refuses, comes back as error text.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/open_url.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {

std::expected<void, std::string> open_url(std::string_view url) {
  const auto wide = to_wide(url);
  if (!wide) return std::unexpected(std::string("the link is not valid Unicode"));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpFile = wide->c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(last_error_text());
  return {};
}

}  // namespace vdesk::platform
