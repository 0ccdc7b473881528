// Roles whose bodies are not in this build yet share one way of saying so.
#pragma once
#include <cstdlib>
#include <string>

#include "platform/system.h"

namespace vdesk::pending {
[[noreturn]] inline void not_built(const char* role) {
  platform::write_stderr(std::string("Varnimoth desktop: ") + role + " is not built into this version\n");
  std::exit(1);
}
}  // namespace vdesk::pending
