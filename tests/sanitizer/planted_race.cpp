// A race between a thread and a callback that GLib's main loop runs, as
// post_to_main work, a signal handler or the bridge's message handler are run:
// the thread sanitizer must report it with our suppressions in force.
#include <glib.h>

#include <thread>

namespace {

int planted_count = 0;  // written by both sides without a lock, on purpose

gboolean planted_idle_callback(gpointer loop) {
  ++planted_count;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([] { ++planted_count; });
  g_idle_add(planted_idle_callback, loop);
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  return 0;
}
