// The window module's one exported function: the program finds the backend
// through it after opening the module.
#include "gui/shell/gtk/shell_gtk.h"
#include "platform/system.h"

extern "C" __attribute__((visibility("default"))) const vdesk::shell::gtk::ModuleEntry* vdesk_shell_gtk_entry(
    int argc, char** argv) {
  vdesk::platform::init_process(argc, argv);
  static constexpr vdesk::shell::gtk::ModuleEntry entry{&vdesk::shell::gtk::build, &vdesk::shell::gtk::run};
  return &entry;
}
