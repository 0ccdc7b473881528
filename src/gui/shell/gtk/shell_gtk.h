// What the GTK backend offers beyond the layer: its origin, its entry points
// as the window module hands them out, and a way for tests to choose a tray
// entry as a click on it would.
//
// The backend is a module of its own (GTK and WebKit load with it), opened
// only when the window starts, so the program's other roles load no GUI
// library. Tests link the backend directly and call build/run here.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "gui/shell/shell.h"

namespace vdesk::shell::gtk {

// The origin of the program's own pages ("varnimoth://localhost/index.html").
inline constexpr std::string_view kAppOrigin = "varnimoth://localhost";

// shell::build and shell::run on GTK.
std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config);
std::expected<int, std::string> run(App& app);

// What the module's one exported function returns. The module and the
// program come from the same build, so the table is plain C++. The module
// carries its own copy of the platform layer's process state: the function
// takes the program's arguments to fill it (build hands them over to a
// running instance).
struct ModuleEntry {
  std::expected<Built, std::string> (*build)(varnimoth::app_context::AppContext, ShellConfig);
  std::expected<int, std::string> (*run)(App&);
};
using ModuleEntryFunction = const ModuleEntry* (*)(int argc, char** argv);
inline constexpr const char* kModuleEntrySymbol = "vdesk_shell_gtk_entry";

}  // namespace vdesk::shell::gtk
