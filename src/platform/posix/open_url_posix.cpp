#include <system_error>

#include "platform/open_url.h"
#include "platform/posix/process_posix.h"
#include "platform/system.h"

namespace vdesk::platform {

std::expected<void, std::string> open_url(std::string_view url) {
  // A program that cannot be started is reported; what xdg-open does next
  // (it may wait on the browser) is not ours to wait for.
  const auto pid = posix::start("xdg-open", {std::string(url)}, {.search_path = true, .detached = true});
  if (!pid) return std::unexpected(error_text(std::error_code(pid.error().error, std::generic_category())));
  return {};
}

}  // namespace vdesk::platform
