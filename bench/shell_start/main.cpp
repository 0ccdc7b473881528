// Time from process start to the first paint of the main page, and resident
// memory of the process with its web processes, for the window shell against
// a bare WebKitGTK window (GtkWindow + WebKitWebView) showing the same page
// from disk, alternately in the same run under one virtual display.
//
// First paint is seen from outside, the same way for both: the centre of
// the window stops showing the toolkit's window background, which is all an
// unpainted webview shows.
#include <signal.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varnimoth/app_context/asset_table.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the bare window: a few dozen lines --------------------------------------------

int run_bare(const char* dir) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  // The page's own paths ("/assets/...") resolve under the folder, as the
  // shell's do under its origin.
  webkit_web_context_register_uri_scheme(
      context, "bare",
      [](WebKitURISchemeRequest* request, gpointer data) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        std::string file = std::string(static_cast<const char*>(data)) + path;
        if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR))
          file = std::string(static_cast<const char*>(data)) + "/index.html";
        gchar* bytes = nullptr;
        gsize length = 0;
        g_file_get_contents(file.c_str(), &bytes, &length, nullptr);
        gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
        gchar* mime = g_content_type_get_mime_type(type);
        GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime);
        g_object_unref(stream);
        g_free(mime);
        g_free(type);
      },
      const_cast<char*>(dir), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- measuring -------------------------------------------------------------------------

struct Sample {
  double paint_ms = 0;
  double rss_mib = 0;
};

std::optional<unsigned long> window_pid(Display* d, Window w) {
  static const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  const unsigned long pid = count ? *reinterpret_cast<unsigned long*>(data) : 0;
  XFree(data);
  return pid;
}

// The process's large mapped top-level window, if it has one yet.
std::optional<Window> find_window(Display* d, pid_t pid) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width < 200) continue;
    if (window_pid(d, children[i]) == static_cast<unsigned long>(pid)) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  const int size = 32;
  XImage* image = XGetImage(d, w, a.width / 2 - size / 2, a.height / 2 - size / 2, size, size, AllPlanes, ZPixmap);
  if (!image) return false;
  bool other = false;
  for (int y = 0; y < size && !other; ++y)
    for (int x = 0; x < size && !other; ++x) other = (XGetPixel(image, x, y) & 0xffffff) != 0xf6f5f4;
  XDestroyImage(image);
  return other;
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (list >> child) out.push_back(child);
  return out;
}

// The process and every descendant (the web and network processes).
double tree_rss_mib(pid_t pid) {
  double total = rss_mib(pid);
  for (pid_t child : children_of(pid)) total += tree_rss_mib(child);
  return total;
}

std::optional<Sample> measure(Display* d, const std::vector<std::string>& argv, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home / "run");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", (home / "localappdata").c_str(), 1);
    setenv("USERPROFILE", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::optional<Sample> sample;
  const auto limit = start + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (auto w = find_window(d, pid); w && painted(d, *w)) {
      Sample s;
      s.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::seconds(2));  // settled
      s.rss_mib = tree_rss_mib(pid);
      sample = s;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The embedded web UI, written out for the bare window.
bool extract_assets(const fs::path& dir) {
  const auto table = varnimoth::app_context::embedded_asset_descriptor();
  for (const auto& [path, stored] : varnimoth::app_context::asset_entries(table)) {
    const auto bytes = varnimoth::app_context::asset_get(table, path);
    if (!bytes) return false;
    const fs::path file = dir / fs::path(std::string(path.substr(1)));
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return run_bare(argv[2]);
  // A desktop session has a message bus (the tray and accessibility use it):
  // both windows get one, as they would there.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::fprintf(stderr, "bench_shell_start: dbus-run-session: %s\n", std::strerror(errno));
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const fs::path work = fs::temp_directory_path() / ("bench-shell-start-" + std::to_string(getpid()));
  fs::create_directories(work / "web");
  if (!extract_assets(work / "web")) {
    std::fprintf(stderr, "bench_shell_start: the embedded web UI does not decode\n");
    return 1;
  }

  // A virtual display of our own.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  // The server writes its number and the line feed separately: read to the line's end.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "bench_shell_start: Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  if (getuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root cannot have it
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 1;
  // Windows come and go while we look at them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const std::vector<std::string> shell_cmd{VDESK_DESKTOP_EXE};
  const std::vector<std::string> bare_cmd{self, "--bare", (work / "web").string()};

  // One unmeasured start of each warms the caches they share.
  measure(d, shell_cmd, work / "home");
  measure(d, bare_cmd, work / "home");
  std::vector<double> shell_ms, bare_ms, shell_mib, bare_mib;
  for (int i = 0; i < rounds; ++i) {
    for (const bool shell : {true, false}) {
      const auto s = measure(d, shell ? shell_cmd : bare_cmd, work / "home");
      if (!s) {
        std::fprintf(stderr, "bench_shell_start: the %s window never painted\n", shell ? "shell's" : "bare");
        return 1;
      }
      (shell ? shell_ms : bare_ms).push_back(s->paint_ms);
      (shell ? shell_mib : bare_mib).push_back(s->rss_mib);
    }
  }
  XCloseDisplay(d);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(work);

  const double t = median(shell_ms), tb = median(bare_ms), m = median(shell_mib), mb = median(bare_mib);
  std::printf(
      "start to first paint: shell %.0f ms, bare WebKitGTK window %.0f ms (median of %d): %.2fx (goal <= 1.10)\n", t,
      tb, rounds, t / tb);
  std::printf("resident memory with web processes: shell %.1f MiB, bare %.1f MiB: %.2fx (goal <= 1.10)\n", m, mb,
              m / mb);
  return 0;
}
