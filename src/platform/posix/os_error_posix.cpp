#include "platform/os_error.h"

#include <cerrno>

namespace vdesk::platform {

std::string os_error_text(std::uint32_t code) {
  return std::generic_category().message(static_cast<int>(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return os_error_text(static_cast<std::uint32_t>(errno)); }

// Both system categories carry errno here; another category says its own words.
std::string error_text(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return ec.message();
  return os_error_text(static_cast<std::uint32_t>(ec.value()));
}

}  // namespace vdesk::platform
