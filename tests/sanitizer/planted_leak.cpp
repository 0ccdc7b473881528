// Leaks the leak checker must report with our suppressions in force: one in
// a dlopen'd module's static initialiser, a string the JavaScript engine
// hands over that we never free, one in a handler of ours that the web
// engine calls (its frames lie below ours), and a fontconfig pattern we make
// and never destroy (fontconfig's frames lie above ours). planted_leak
// MODULE_PATH, on a display: the engine's objects want one.
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void planted_handler_the_engine_calls(GObject*, GParamSpec*, gpointer) {
  char* kept = strdup("planted");
  std::printf("%s\n", kept);  // never freed, on purpose
}

void planted_pattern_never_destroyed() {
  FcPattern* pattern = FcPatternCreate();  // never destroyed, on purpose
  std::printf("%d\n", FcPatternObjectCount(pattern));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "planted_leak: no display\n");
    return 2;
  }
  int rc = 0;
  // On a thread that ends before the check: no copy of a lost pointer stays
  // on a stack the checker scans.
  std::thread([&] {
    // Kept open, as the window module is.
    if (!dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
      std::fprintf(stderr, "planted_leak: %s\n", dlerror());
      rc = 2;
      return;
    }
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "'planted'", -1);
    std::printf("%s\n", jsc_value_to_string(value));  // never freed, on purpose
    g_object_unref(value);
    g_object_unref(context);

    // The engine's setter tells its watchers itself, so the handler runs on
    // top of the engine's frames.
    WebKitSettings* settings = webkit_settings_new();
    g_signal_connect(settings, "notify::enable-javascript", G_CALLBACK(planted_handler_the_engine_calls), nullptr);
    webkit_settings_set_enable_javascript(settings, !webkit_settings_get_enable_javascript(settings));
    g_object_unref(settings);

    planted_pattern_never_destroyed();
  }).join();
  return rc;
}
