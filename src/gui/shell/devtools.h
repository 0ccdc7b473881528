// Whether a page engine opens its developer tools (WebView2's DevTools,
// WebKitGTK's developer extras): one rule for both backends.
#pragma once
#include <optional>
#include <string>

namespace vdesk::shell {

// Debug builds keep them; release builds (NDEBUG) only with
// VARNIMOTH_DESKTOP_DEVTOOLS=1.
bool devtools_enabled();

// The rule itself: `env` is VARNIMOTH_DESKTOP_DEVTOOLS as the process has it.
bool devtools_enabled_for(bool debug_build, const std::optional<std::string>& env);

}  // namespace vdesk::shell
