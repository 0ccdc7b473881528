// Leaks the leak checker must report with our suppressions in force: one in
// a dlopen'd module's static initialiser, and a string the JavaScript engine
// hands over that we never free. planted_leak MODULE_PATH
#include <dlfcn.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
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
  }).join();
  return rc;
}
