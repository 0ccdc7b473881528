// What the Windows backend offers beyond the layer: its origin, a build with
// a chosen page engine (tests run it with none, below the webview), and ways
// for tests to drive the tray as the user's clicks would.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/shell/shell.h"

namespace vdesk::shell::win32 {

// The origin of the program's own pages, served from the asset table.
inline constexpr std::string_view kAppOrigin = "https://varnimoth.localhost";

class Engine;

struct BuildOptions {
  // Finds the page engine once the single-instance guard has let this start
  // through; its error means the shell cannot be built. Empty: windows
  // without a page (eval, print and the like report that).
  std::function<std::expected<std::unique_ptr<Engine>, std::string>(const varnimoth::app_context::AppContext&)> engine;
  // Scope of the single-instance guard; empty: the identifier and the user.
  std::string instance_scope;
  // Shell_NotifyIconW as the tray calls it (message, NOTIFYICONDATAW*);
  // empty: the system's. Tests make the taskbar refuse with it.
  std::function<bool(unsigned long message, void* data)> notify_icon;
};

std::expected<Built, std::string> build_with(varnimoth::app_context::AppContext context, ShellConfig config,
                                             BuildOptions options);

}  // namespace vdesk::shell::win32
