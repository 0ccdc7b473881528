// A race between a thread and a callback that GLib's main loop runs, as
// post_to_main work, a signal handler or the bridge's message handler are run:
// the thread sanitizer must report it with the run's options in force. The
// thread writes through memcpy, as our code hands bytes around, so a run that
// stopped checking our own calls into the C library would miss it too.
//   planted_race            the callback writes the buffer itself
//   planted_race glib-reads the callback hands it to g_strdup, whose reads
//                           tsan.supp's libglib line leaves unchecked
#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

char planted_text[64];  // written by both sides without a lock, on purpose
bool glib_reads = false;

gboolean planted_idle_callback(gpointer loop) {
  if (glib_reads)
    g_free(g_strdup(planted_text));
  else
    planted_text[0] = 'm';
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  glib_reads = argc == 2 && std::strcmp(argv[1], "glib-reads") == 0;
  if (argc > 1 && !glib_reads) return 2;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([] {
    static const char from_worker[64] = "written by the worker thread";
    volatile std::size_t length = sizeof from_worker;  // a real call, not an inlined store
    std::memcpy(planted_text, from_worker, length);
  });
  g_idle_add(planted_idle_callback, loop);
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  // The callback ran and the program got to its end: a run with nothing
  // reported did not stop early.
  std::printf("planted_race: done\n");
  return 0;
}
