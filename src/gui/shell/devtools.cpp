#include "gui/shell/devtools.h"

#include "platform/system.h"

namespace vdesk::shell {

bool is_debug_build() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

bool devtools_enabled_for(bool debug_build, const std::optional<std::string>& env) {
  return debug_build || env == "1";
}

bool devtools_enabled() { return devtools_enabled_for(is_debug_build(), platform::get_env("VARNIMOTH_DESKTOP_DEVTOOLS")); }

}  // namespace vdesk::shell
