// shell::build and shell::run on Linux: the GTK backend lives in the window
// module beside the executable and is opened here, at the window's start, so
// no other role loads GTK or WebKit. The module is opened by its absolute
// path only: never through the loader's search path, which the environment
// and the current folder can steer.
#include <dlfcn.h>

#include "gui/shell/gtk/shell_gtk.h"
#include "platform/system.h"

namespace vdesk::shell {
namespace {

const gtk::ModuleEntry* g_entry = nullptr;

std::expected<const gtk::ModuleEntry*, std::string> load_module() {
  if (g_entry) return g_entry;
  const auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(std::string("cannot find the program's own folder to load the window module"));
  const std::filesystem::path module = exe->parent_path() / VDESK_SHELL_MODULE;
  const std::string path = platform::path_to_utf8(module);
  const auto failed = [&path](const char* why) {
    std::string text = why ? why : "unknown error";
    // The loader's own text starts with the path again.
    if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
    return std::unexpected("cannot load the window module " + path + ": " + text);
  };
  // Kept open for the process's life: GTK cannot be unloaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failed(dlerror());
  auto entry_function = reinterpret_cast<gtk::ModuleEntryFunction>(dlsym(handle, gtk::kModuleEntrySymbol));
  if (!entry_function) return failed(dlerror());
  std::vector<std::string> args = platform::process_arguments().value_or(std::vector<std::string>{});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const gtk::ModuleEntry* entry = entry_function(static_cast<int>(args.size()), argv.data());
  if (!entry || !entry->build || !entry->run) return failed("the module has no window backend");
  g_entry = entry;
  return g_entry;
}

}  // namespace

std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config) {
  const auto entry = load_module();
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->build(std::move(context), std::move(config));
}

std::expected<int, std::string> run(App& app) {
  // An App exists only after build loaded the module.
  if (!g_entry) return std::unexpected(std::string("the window module is not loaded"));
  return g_entry->run(app);
}

}  // namespace vdesk::shell
