/*
 * Decides whether page engines open developer tools: always in builds without NDEBUG, otherwise
 * only when VARNIMOTH_DESKTOP_DEVTOOLS is exactly "1".
 */
#include "gui/shell/devtools.h"

#include "platform/system.h"

namespace vdesk::shell {

bool devtools_enabled_for(bool debug_build, const std::optional<std::string>& env) {
  return debug_build || env == "1";
}

bool devtools_enabled() {
#ifdef NDEBUG
  constexpr bool kDebugBuild = false;
#else
  constexpr bool kDebugBuild = true;
#endif
  return devtools_enabled_for(kDebugBuild, platform::get_env("VARNIMOTH_DESKTOP_DEVTOOLS"));
}

}  // namespace vdesk::shell
