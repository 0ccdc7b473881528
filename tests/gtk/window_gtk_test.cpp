// The window shell on GTK and WebKitGTK as a page meets it outside the
// bridge: downloads the engine starts, new windows and mail links, an outside
// page that cannot be loaded, the context menu and the developer tools, and
// where the save dialog and the link window appear on the screen at hand.
//
// Run twice: on a 1280 x 800 screen as a release build sets the engine up,
// and on a 1024 x 640 screen as a debug build does (VDESK_SHELL_BUILD).
// Screenshots go to VDESK_SCREENS_DIR for a look.
#include <httplib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desktop/paths.h"
#include "fakes/captured_stderr.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "gtk_page.h"
#include "gui/dispatcher.h"
#include "gui/main_window.h"
#include "gui/page_commands.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "gui/shell/gtk/shell_gtk_testing.h"
#include "gui/window_shell.h"
#include "platform/files.h"
#include "platform/system.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace vdesk;
using namespace gtk_page;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The guide page of the link window: each control at a known place, so a
// test clicks it as a user does (the engine opens nothing for a script's
// click on a new-window link).
constexpr int kRowHeight = 36;
const char* const kGuideRows[] = {
    R"R(<a id="report" href="/report.pdf" download="report.pdf">report</a>)R",
    R"R(<a id="slow" href="/slow.bin" download="slow.bin">slow</a>)R",
    R"R(<a id="broken" href="/broken.bin" download="report.pdf">broken</a>)R",
    R"R(<a id="blank" href="https://example.com/new" target="_blank">blank</a>)R",
    R"R(<button id="popup" onclick="window.open('https://example.com/popup')">popup</button>)R",
    R"R(<a id="ftp" href="ftp://example.com/file" target="_blank">ftp</a>)R",
    R"R(<a id="mail" href="mailto:someone@example.com?subject=hi">mail</a>)R",
    R"R(<a id="octet" href="/files/octet">octet</a>)R",
    R"R(<a id="zip" href="/files/archive.zip">zip</a>)R",
    R"R(<a id="unknown" href="/files/unknown.vdx">unknown</a>)R",
    R"R(<a id="missing" href="/missing.bin" download="missing.bin">missing</a>)R",
    R"R(<a id="gone" href="/gone.zip">gone</a>)R",
    R"R(<a id="long" href="/report.pdf" download="LONG_NAME.pdf">long</a>)R",
    R"R(<a id="dropped" href="/dropped.bin" download="dropped.bin">dropped</a>)R",
};
enum Row {
  kReport,
  kSlow,
  kBroken,
  kBlank,
  kPopup,
  kFtp,
  kMail,
  kOctet,
  kZip,
  kUnknown,
  kMissing,
  kGone,
  kLong,
  kDropped
};

// `count` times 报, three bytes each.
std::string chinese(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "报";
  return text;
}

std::string guide_page() {
  std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>guide</title><style>body{margin:0}"
      "a,button{position:fixed;left:0;width:300px;height:32px;display:block;margin:0;padding:0}</style>";
  for (std::size_t i = 0; i < std::size(kGuideRows); ++i) {
    std::string row = kGuideRows[i];
    const std::string style = " style=\"top:" + std::to_string(i * kRowHeight) + "px\"";
    row.insert(row.find('>'), style);
    if (const auto at = row.find("LONG_NAME"); at != std::string::npos) row.replace(at, 9, chinese(100));
    page += row;
  }
  return page;
}

struct Harness {
  std::unique_ptr<shell::App> app;
  bool release = false;
  fs::path home;
  fs::path opened;  // what the fake xdg-open was given, a line each
  fs::path screens;
  std::string screen_name;  // "1280x800"
  std::unique_ptr<fakes::LoopbackServer> server;
  std::atomic<bool> slow_may_finish{false};
  std::atomic<bool> dropped_may_hang_up{false};
  int downloads_finished = 0;  // as the engine reports them, after the shell's own handling
};
Harness* g = nullptr;

std::shared_ptr<shell::Window> window(const char* label) { return g->app->get_window(label); }

WebKitWebView* view_of(shell::Window& window) {
  WebKitWebView* view = nullptr;
  window.with_webview([&](shell::NativeWebview native) { view = WEBKIT_WEB_VIEW(native.handle); });
  return view;
}

GtkWindow* gtk_window_of(shell::Window& window) {
  WebKitWebView* view = view_of(window);
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

GdkRectangle work_area() {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The window with its frame, as placed on the screen.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

bool inside(const GdkRectangle& r, const GdkRectangle& area) {
  return r.width > 0 && r.height > 0 && r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

std::string describe(const GdkRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// The page has drawn its current state (two frames on).
void painted(shell::Window& window) {
  call_js(window, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", 10s);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void screenshot(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return;
  fs::create_directories(g->screens);
  const fs::path file = g->screens / (name + "-" + g->screen_name + ".png");
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// A button pressed and released at a point of the window's page, as the
// pointer does.
void click(shell::Window& window, double x, double y, guint button = 1) {
  GtkWidget* view = GTK_WIDGET(view_of(window));
  ASSERT_TRUE(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = button;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
}

unsigned toplevel_count() {
  GList* toplevels = gtk_window_list_toplevels();
  const unsigned count = g_list_length(toplevels);
  g_list_free(toplevels);
  return count;
}

void click_row(shell::Window& window, Row row) { click(window, 150, row * kRowHeight + 16); }

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = fakes::slurp(file), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// Files in the folder whose names start with `prefix` (the folders that
// GTK and the engine make in the home aside).
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the save dialog, answered as a user would -------------------------------------------------

struct DialogSeen {
  std::string proposed;
  GtkWindow* parent = nullptr;
  bool modal = false;
  GdkRectangle frame{};
};

// Answers the next save dialog with `choice` (none cancels it), and a
// replace question after it with yes. The dialog runs a loop of its own; a
// timeout of the main context sees it there.
class DialogAnswer {
 public:
  explicit DialogAnswer(std::optional<fs::path> choice, std::string screenshot_name = {})
      : state_(new State{std::move(choice), std::move(screenshot_name), false, 0, {}}) {
    source_ =
        g_timeout_add_full(G_PRIORITY_DEFAULT, 50, tick, state_, [](gpointer p) { delete static_cast<State*>(p); });
  }
  ~DialogAnswer() { g_source_remove(source_); }
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;

  bool answered() const { return state_->answered; }
  const DialogSeen& seen() const { return state_->seen; }
  bool wait() const {
    return pump_until([this] { return answered(); }, 60s);
  }

 private:
  struct State {
    std::optional<fs::path> choice;
    std::string screenshot_name;
    bool answered = false;
    int mapped_ticks = 0;
    DialogSeen seen;
  };

  // From an idle call: a response can start a loop of its own (the replace
  // question), which must not run inside this timeout.
  static void respond_later(GtkWidget* dialog, int response) {
    struct Later {
      GtkWidget* dialog;
      int response;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* later = static_cast<Later*>(p);
          gtk_dialog_response(GTK_DIALOG(later->dialog), later->response);
          return G_SOURCE_REMOVE;
        },
        new Later{GTK_WIDGET(g_object_ref(dialog)), response},
        [](gpointer p) {
          auto* later = static_cast<Later*>(p);
          g_object_unref(later->dialog);
          delete later;
        });
  }

  static gboolean tick(gpointer data) {
    auto* state = static_cast<State*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      GtkWidget* widget = GTK_WIDGET(it->data);
      if (!gtk_widget_get_mapped(widget)) continue;
      GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget));
      if (GTK_IS_MESSAGE_DIALOG(widget) && parent && GTK_IS_FILE_CHOOSER_DIALOG(parent)) {
        if (!g_object_get_data(G_OBJECT(widget), "answered")) {
          g_object_set_data(G_OBJECT(widget), "answered", widget);
          respond_later(widget, GTK_RESPONSE_ACCEPT);  // replace the file
        }
        continue;
      }
      if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || state->answered || g_object_get_data(G_OBJECT(widget), "answered"))
        continue;
      // Let it settle in its place first.
      if (++state->mapped_ticks < 3) continue;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      state->seen.proposed = name ? name : "";
      g_free(name);
      state->seen.parent = parent;
      state->seen.modal = gtk_window_get_modal(GTK_WINDOW(widget));
      state->seen.frame = frame_of(GTK_WINDOW(widget));
      if (!state->screenshot_name.empty()) screenshot(state->screenshot_name);
      g_object_set_data(G_OBJECT(widget), "answered", widget);
      if (state->choice) {
        gtk_file_chooser_set_current_folder(chooser, state->choice->parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, state->choice->filename().c_str());
      }
      respond_later(widget, state->choice ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      state->answered = true;
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
  }

  State* state_;
  guint source_ = 0;
};

// The text of the window's message of a failure once it shows, closed
// after a look; none when no message came.
std::optional<std::string> error_message_of(shell::Window& owner, const std::string& screenshot_name = {}) {
  GtkWindow* parent = gtk_window_of(owner);
  GtkWidget* found = nullptr;
  const bool shown = pump_until(
      [&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it; it = it->next)
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)) &&
              gtk_window_get_transient_for(GTK_WINDOW(it->data)) == parent)
            found = GTK_WIDGET(it->data);
        g_list_free(toplevels);
        return found != nullptr;
      },
      30s);
  if (!shown) return std::nullopt;
  pump_for(300ms);  // drawn in its place
  if (!screenshot_name.empty()) screenshot(screenshot_name);
  gchar* text = nullptr;
  g_object_get(found, "text", &text, nullptr);
  std::string message = text ? text : "";
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
  return message;
}

// ---- the harness --------------------------------------------------------------------------

json::Value invoke(const std::string& command, const std::string& args_js) {
  const std::string text = call_js(*window("main"), "return await __VARNIMOTH__.invoke(" + json::quote(command) + ", " +
                                                        args_js + ").then((v) => ({ ok: v }), (e) => ({ err: e }));");
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

std::string reply_text(const json::Value& reply) {
  for (const auto& [key, value] : reply.members)
    if (key == "ok" || key == "err")
      return key + ":" + (value.is_string() ? value.string : value.is_null() ? "null" : "?");
  return "?";
}

// Never destroyed: a quit test ends the process while the server still sends it.
const std::string& kSlowFirst = *new std::string(2048, 'a');

// A body held back until the test lets it go or the engine hangs up: never
// on a timer, which a slow run (the sanitizers, a busy machine) outlasts, and
// the download would then end as if the test had let it. The bound is only
// for a test that stopped before letting it go.
void hold_until(const std::atomic<bool>& released, httplib::DataSink& sink) {
  const auto end = std::chrono::steady_clock::now() + 5min;
  while (!released && sink.is_writable() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

void serve(httplib::Server& http) {
  http.Get("/guide.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(guide_page(), "text/html; charset=utf-8");
  });
  http.Get("/report.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("the new report", "application/pdf");
  });
  // A first part (more than the engine reads before it decides what the
  // response is), then the rest once the test lets it go.
  http.Get("/slow.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSlowFirst.size() + 5, "application/zip",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(kSlowFirst.data(), kSlowFirst.size());
                               hold_until(g->slow_may_finish, sink);
                               return sink.write("part2", 5);
                             });
  });
  // A first part, then the connection drops once the test says so.
  http.Get("/dropped.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSlowFirst.size() + 5, "application/zip",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(kSlowFirst.data(), kSlowFirst.size());
                               hold_until(g->dropped_may_hang_up, sink);
                               return false;
                             });
  });
  http.Get("/untitled.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><p>no title</p>", "text/html; charset=utf-8");
  });
  // Bodies the engine cannot show, with no word that they are files.
  http.Get("/files/octet", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("octet body", "application/octet-stream");
  });
  http.Get("/files/archive.zip",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("zip body", "application/zip"); });
  http.Get("/files/unknown.vdx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("unknown body", "application/x-varnimoth-unknown");
  });
  // Error statuses: asked for as a download, and as a file that is gone.
  http.Get("/missing.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  http.Get("/gone.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("gone", "application/zip");
  });
  // Promises much, sends little, hangs up.
  http.Get("/broken.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/zip", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      return false;
    });
  });
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Harness();
    const auto build = platform::get_env("VDESK_SHELL_BUILD");
    g->release = build == "release";
    g->home = platform::path_from_utf8(platform::get_env("HOME").value_or("/nonexistent"));
    g->screens = platform::path_from_utf8(platform::get_env("VDESK_SCREENS_DIR").value_or("screens"));

    // The user's browser and mail program: a record of what they were given.
    const fs::path bin = fakes::scratch("bin");
    g->opened = bin / "opened.txt";
    fakes::spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g->opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fakes::place_fake_system_program(bin / "xdg-open", "xdg-open");

    g->server = std::make_unique<fakes::LoopbackServer>(serve);
    ASSERT_GT(g->server->port(), 0);

    shell::ShellConfig config;
    auto commands = std::make_shared<gui::CommandRegistry>();
    gui::install_page_commands(*commands, config.state);
    config.on_window_event = gui::on_main_window_event;
    config.on_command = [commands = std::shared_ptr<const gui::CommandRegistry>(commands)](shell::App& app,
                                                                                           shell::Invoke& call) {
      return gui::dispatch_command(app, commands, call);
    };
    gui::install_window_hooks(config);
    config.developer_tools = !g->release;
    config.browser_menu = !g->release;
    auto built = shell::gtk::build(
        varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config));
    ASSERT_TRUE(built) << built.error();
    g->app = std::move(built->app);
    // The program's own set-up step: the window "main", laid out, and the tray.
    ASSERT_TRUE(gui::setup_shell(false, *g->app, [] {}));
    auto main = window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_for_page(*main, "document.readyState === 'complete' && window.__VARNIMOTH__"));
    const GdkRectangle area = work_area();
    g->screen_name = std::to_string(area.width) + "x" + std::to_string(area.height);

    // Every download the engine reports done, after the shell's own handlers.
    g_signal_connect(webkit_web_view_get_context(view_of(*main)), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       g_signal_connect(download, "finished",
                                        G_CALLBACK(+[](WebKitDownload*, gpointer) { ++g->downloads_finished; }),
                                        nullptr);
                     }),
                     nullptr);
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The link window showing the guide page, opened as the web UI opens it.
std::shared_ptr<shell::Window> guide_window() {
  const std::string url = g->server->url("/guide.html");
  if (auto link = window("link")) {
    if (call_js(*link, "return location.href;", 5s) == json::quote(url)) return link;
  }
  const auto reply = invoke("open_webview", "{ url: " + json::quote(url) + " }");
  EXPECT_EQ(reply_text(reply), "ok:null");
  auto link = window("link");
  if (!link) return nullptr;
  EXPECT_TRUE(wait_for_page(*link, "location.href === " + json::quote(url) +
                                       " && document.readyState === 'complete' && document.getElementById('mail')"));
  return link;
}

bool wait_downloads(int count) {
  return pump_until([&] { return g->downloads_finished >= count; }, 60s);
}

// ---- the link window on the screen ---------------------------------------------------------

TEST(LinkWindow, OpensWithinTheWorkAreaOfTheMainWindowsMonitor) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  GtkWindow* gtk_link = gtk_window_of(*link);
  ASSERT_TRUE(gtk_link);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_link)); }));
  const auto monitor = gui::monitor_of(*window("main"));
  ASSERT_TRUE(monitor);
  const auto layout = gui::compute_link_window_layout(*monitor);
  ASSERT_TRUE(layout);
  // Placed while hidden: the first frame is already the final one.
  const GdkRectangle area = work_area();
  ASSERT_TRUE(pump_until([&] { return inside(frame_of(gtk_link), area); }, 60s))
      << describe(frame_of(gtk_link)) << " in " << describe(area);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_link, &width, &height);
  EXPECT_EQ(width, static_cast<int>(layout->size.width));
  EXPECT_EQ(height, static_cast<int>(layout->size.height));
  EXPECT_LE(width, 1024);
  EXPECT_LE(height, 768);
  painted(*link);
  screenshot("link-window");
}

// The link window's title names the page it shows: the page's own title,
// its host when it has none, and the failure when it could not be loaded.
TEST(LinkWindow, ItsTitleFollowsThePageShown) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  GtkWindow* gtk_link = gtk_window_of(*link);
  const auto title_is = [&](const std::string& want) {
    return pump_until([&] { return gtk_window_get_title(gtk_link) == want; }, 30s);
  };
  EXPECT_TRUE(title_is("guide")) << gtk_window_get_title(gtk_link);
  // A page without a title of its own.
  EXPECT_EQ(reply_text(invoke("open_webview", "{ url: " + json::quote(g->server->url("/untitled.html")) + " }")),
            "ok:null");
  EXPECT_TRUE(title_is("127.0.0.1")) << gtk_window_get_title(gtk_link);
  const std::string refused = fakes::LoopbackServer().url("/nothing");
  EXPECT_EQ(reply_text(invoke("open_webview", "{ url: " + json::quote(refused) + " }")), "ok:null");
  EXPECT_TRUE(title_is("无法打开网页")) << gtk_window_get_title(gtk_link);
  ASSERT_TRUE(guide_window());
  EXPECT_TRUE(title_is("guide")) << gtk_window_get_title(gtk_link);
}

// ---- downloads the engine starts --------------------------------------------------------------

TEST(EngineDownloads, AskWhereAndReplaceTheFileOnlyWithTheWholeBody) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  const fs::path report = g->home / "report.pdf";
  fakes::spit(report, "the user's own report");
  const int before = g->downloads_finished;

  DialogAnswer answer(report, "save-dialog");
  click_row(*link, kReport);
  const bool asked = answer.wait();
  EXPECT_TRUE(fs::exists(report)) << "the user's file is gone";
  ASSERT_TRUE(asked) << "no save dialog";
  EXPECT_EQ(answer.seen().proposed, "report.pdf");
  EXPECT_EQ(answer.seen().parent, gtk_window_of(*link));
  EXPECT_TRUE(answer.seen().modal);
  EXPECT_TRUE(inside(answer.seen().frame, work_area())) << describe(answer.seen().frame);
  ASSERT_TRUE(wait_downloads(before + 1));
  EXPECT_EQ(fakes::slurp(report), "the new report");
  EXPECT_EQ(names_starting(g->home, ".report"), std::vector<std::string>{});

  // While the body arrives the user's file stays whole; a part file beside it
  // holds what came.
  const fs::path slow = g->home / "slow.bin";
  fakes::spit(slow, "old");
  DialogAnswer slow_answer(slow);
  click_row(*link, kSlow);
  ASSERT_TRUE(slow_answer.wait());
  EXPECT_TRUE(pump_until([&] { return !names_starting(g->home, ".slow.bin.").empty(); }, 30s));
  EXPECT_EQ(fakes::slurp(slow), "old");
  g->slow_may_finish = true;
  ASSERT_TRUE(wait_downloads(before + 2));
  EXPECT_EQ(fakes::slurp(slow), kSlowFirst + "part2");
  EXPECT_EQ(names_starting(g->home, ".slow.bin"), std::vector<std::string>{});
}

TEST(EngineDownloads, ACancelWritesNothingAndAFailureLeavesTheFileAsItWas) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  const fs::path report = g->home / "report.pdf";
  fakes::spit(report, "mine");
  const auto home_before = names_starting(g->home, "");

  int expected = g->downloads_finished;
  {
    DialogAnswer cancel(std::nullopt);
    click_row(*link, kReport);
    ASSERT_TRUE(cancel.wait());
    ASSERT_TRUE(wait_downloads(++expected));
  }
  EXPECT_EQ(fakes::slurp(report), "mine");
  EXPECT_EQ(names_starting(g->home, ""), home_before);

  const fs::path log = fakes::scratch("broken") / "stderr.txt";
  {
    fakes::CapturedStderr captured(log);
    DialogAnswer replace(report);
    click_row(*link, kBroken);
    ASSERT_TRUE(replace.wait());
    ASSERT_TRUE(wait_downloads(++expected));
  }
  EXPECT_EQ(fakes::slurp(report), "mine");
  EXPECT_EQ(names_starting(g->home, ""), home_before);
  EXPECT_NE(fakes::slurp(log).find("download failed: " + g->server->url("/broken.bin") + ": "), std::string::npos)
      << fakes::slurp(log);
  // The user who just said where it goes sees that it failed, in the window that started it.
  const auto message = error_message_of(*link, "download-failed-cut-off");
  ASSERT_TRUE(message) << "no message in the window";
  EXPECT_TRUE(message->starts_with("下载失败：")) << *message;
  EXPECT_NE(message->find(g->server->url("/broken.bin")), std::string::npos) << *message;
}

// The window that started a download may be closed before it fails: the
// main window shows the failure then.
TEST(EngineDownloads, AFailureAfterItsWindowClosedIsShownByTheMainWindow) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  const fs::path target = g->home / "dropped.bin";
  const int before = g->downloads_finished;
  {
    DialogAnswer answer(target);
    click_row(*link, kDropped);
    ASSERT_TRUE(answer.wait()) << "no save dialog";
  }
  ASSERT_TRUE(pump_until([&] { return !names_starting(g->home, ".dropped.bin.").empty(); }, 30s));
  ASSERT_TRUE(link->close());
  link.reset();
  ASSERT_TRUE(pump_until([] { return !window("link"); }, 30s)) << "the link window stayed";
  const fs::path log = fakes::scratch("dropped") / "stderr.txt";
  std::optional<std::string> message;
  {
    fakes::CapturedStderr captured(log);
    g->dropped_may_hang_up = true;
    ASSERT_TRUE(wait_downloads(before + 1));
    message = error_message_of(*window("main"), "download-failed-window-gone");
  }
  EXPECT_NE(fakes::slurp(log).find("download failed: " + g->server->url("/dropped.bin") + ": "), std::string::npos)
      << fakes::slurp(log);
  ASSERT_TRUE(message) << "no message in the main window";
  EXPECT_TRUE(message->starts_with("下载失败：")) << *message;
  EXPECT_NE(message->find(g->server->url("/dropped.bin")), std::string::npos) << *message;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(names_starting(g->home, ".dropped.bin"), std::vector<std::string>{});
}

// Long names in a language of three bytes a character: the page's is
// offered shortened to fit, and one the user picks near the limit is saved.
TEST(EngineDownloads, LongNamesAreOfferedShortenedAndSavedWhole) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  const fs::path target = g->home / platform::path_from_utf8(chinese(80) + ".pdf");  // 244 bytes
  const int before = g->downloads_finished;
  DialogAnswer answer(target);
  click_row(*link, kLong);
  ASSERT_TRUE(answer.wait()) << "no save dialog";
  EXPECT_EQ(answer.seen().proposed, chinese(83) + ".pdf");
  ASSERT_TRUE(wait_downloads(before + 1));
  EXPECT_EQ(fakes::slurp(target), "the new report");
  EXPECT_EQ(names_starting(g->home, "." + chinese(1)), std::vector<std::string>{});
}

// An error status is known before the dialog: no question, the failure at once.
TEST(EngineDownloads, AnErrorStatusAsksNothingAndShowsTheFailure) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  const auto home_before = names_starting(g->home, "");
  int expected = g->downloads_finished;
  struct Case {
    Row row;
    const char* path;
    const char* status;
  };
  for (const Case& c : {Case{kMissing, "/missing.bin", "HTTP 404"}, Case{kGone, "/gone.zip", "HTTP 410"}}) {
    SCOPED_TRACE(c.path);
    const fs::path log = fakes::scratch("error-status") / "stderr.txt";
    std::optional<std::string> message;
    DialogAnswer never(std::nullopt);
    {
      fakes::CapturedStderr captured(log);
      click_row(*link, c.row);
      message = error_message_of(*link, c.row == kMissing ? "download-failed-status" : "");
      ASSERT_TRUE(wait_downloads(++expected));
    }
    EXPECT_FALSE(never.answered()) << "a save dialog was shown";
    ASSERT_TRUE(message) << "no message in the window";
    EXPECT_EQ(*message, "下载失败：" + std::string(c.status) + "\n地址：" + g->server->url(c.path));
    EXPECT_NE(fakes::slurp(log).find("download failed: " + g->server->url(c.path) + ": " + c.status), std::string::npos)
        << fakes::slurp(log);
  }
  EXPECT_EQ(names_starting(g->home, ""), home_before);
  // The page stays where it was.
  EXPECT_EQ(call_js(*link, "return location.href;"), json::quote(g->server->url("/guide.html")));
}

// A body the engine cannot show is a file, whatever its type says.
TEST(EngineDownloads, WhatTheEngineCannotShowGoesThroughTheSaveDialog) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  struct Case {
    Row row;
    const char* proposed;
    const char* body;
  };
  for (const Case& c : {Case{kOctet, "octet", "octet body"}, Case{kZip, "archive.zip", "zip body"},
                        Case{kUnknown, "unknown.vdx", "unknown body"}}) {
    SCOPED_TRACE(c.proposed);
    const fs::path target = g->home / (std::string("kept-") + c.proposed);
    const int before = g->downloads_finished;
    DialogAnswer answer(target);
    click_row(*link, c.row);
    ASSERT_TRUE(answer.wait()) << "no save dialog";
    EXPECT_EQ(answer.seen().proposed, c.proposed);
    EXPECT_EQ(answer.seen().parent, gtk_window_of(*link));
    ASSERT_TRUE(wait_downloads(before + 1));
    EXPECT_EQ(fakes::slurp(target), c.body);
  }
  EXPECT_EQ(call_js(*link, "return location.href;"), json::quote(g->server->url("/guide.html")));
}

// The program's own pages download through the engine too (a blob made by
// the page): the dialog belongs to the main window.
TEST(EngineDownloads, APageOfTheProgramAsksFromTheMainWindow) {
  auto main = window("main");
  ASSERT_TRUE(main);
  const fs::path notes = g->home / "notes.txt";
  const int before = g->downloads_finished;
  DialogAnswer answer(notes);
  call_js(*main, R"JS(
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['blob body'], { type: 'text/plain' }));
    a.download = 'my/notes.txt';
    document.body.appendChild(a);
    a.click();
    return true;
  )JS");
  ASSERT_TRUE(answer.wait());
  EXPECT_EQ(answer.seen().parent, gtk_window_of(*main));
  EXPECT_TRUE(answer.seen().modal);
  ASSERT_TRUE(wait_downloads(before + 1));
  EXPECT_EQ(fakes::slurp(notes), "blob body");
}

// The commands' dialogs belong to the window that called them too.
TEST(SaveDialog, ACommandsDialogIsModalForItsWindowAndFitsTheScreen) {
  DialogAnswer cancel(std::nullopt, "save-dialog-command");
  EXPECT_EQ(reply_text(invoke("save_file", "{ filename: 'a/b.txt', text: 'x' }")), "ok:null");
  ASSERT_TRUE(cancel.answered());
  EXPECT_EQ(cancel.seen().proposed, "a_b.txt");
  EXPECT_EQ(cancel.seen().parent, gtk_window_of(*window("main")));
  EXPECT_TRUE(cancel.seen().modal);
  EXPECT_TRUE(inside(cancel.seen().frame, work_area())) << describe(cancel.seen().frame);
}

// ---- links that leave the window ------------------------------------------------------------

TEST(LinkWindow, NewWindowsGoToTheBrowserByItsRulesAndMailToTheMailProgram) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  fs::remove(g->opened);
  const fs::path log = fakes::scratch("links") / "stderr.txt";
  const auto windows_before = toplevel_count();
  {
    fakes::CapturedStderr captured(log);
    for (const Row row : {kBlank, kPopup, kFtp, kMail}) click_row(*link, row);
    // The refusal is logged by its own handler, which may run after the others' programs have.
    const std::string refused = "link not opened: ftp://example.com/file: 仅支持 http/https 链接";
    ASSERT_TRUE(pump_until(
        [&] { return lines_of(g->opened).size() >= 3 && fakes::slurp(log).find(refused) != std::string::npos; }, 30s))
        << fakes::slurp(g->opened) << fakes::slurp(log);
  }
  // The engine decides popups and navigations on separate paths, so the order may differ.
  auto opened = lines_of(g->opened);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/new", "https://example.com/popup",
                                              "mailto:someone@example.com?subject=hi"}));
  // The guide stays where it was, and no window was made for any of them.
  EXPECT_EQ(call_js(*link, "return location.href;"), json::quote(g->server->url("/guide.html")));
  EXPECT_EQ(toplevel_count(), windows_before);
}

TEST(LinkWindow, APageThatCannotBeLoadedSaysSoWithTheAddressAndTheReason) {
  ASSERT_TRUE(guide_window());
  // A port that was free a moment ago: the connection is refused.
  const std::string url = fakes::LoopbackServer().url("/nothing");
  const fs::path log = fakes::scratch("unreachable") / "stderr.txt";
  std::shared_ptr<shell::Window> link;
  {
    fakes::CapturedStderr captured(log);
    EXPECT_EQ(reply_text(invoke("open_webview", "{ url: " + json::quote(url) + " }")), "ok:null");
    link = window("link");
    ASSERT_TRUE(link);
    ASSERT_TRUE(wait_for_page(*link, "document.body && document.body.innerText.includes('无法打开网页')"));
  }
  // The log says which and why, as for a link the window does not send out.
  EXPECT_NE(fakes::slurp(log).find("link not opened: " + url + ": "), std::string::npos) << fakes::slurp(log);
  const std::string text = js_string(call_js(*link, "return document.body.innerText;"));
  EXPECT_NE(text.find("无法打开网页，请稍后重试"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;
  const auto reason = text.find("原因：");
  ASSERT_NE(reason, std::string::npos) << text;
  EXPECT_GT(text.size(), reason + std::string("原因：").size() + 3) << text;
  painted(*link);
  screenshot("link-window-failed");
  // The window goes on working.
  ASSERT_TRUE(guide_window());
}

// The main window never shows another origin: a link without a target, a
// page's own move and a dropped link (the engine loads it in the top frame)
// go to the browser by its rules, and the program's page stays with its bridge.
TEST(MainWindow, StaysOnTheProgramsOwnPagesAndSendsOtherAddressesOut) {
  auto main = window("main");
  ASSERT_TRUE(main);
  const std::string home = call_js(*main, "return location.href;");
  ASSERT_EQ(js_string(home).rfind("varnimoth://localhost/", 0), 0u) << home;
  fs::remove(g->opened);
  const fs::path log = fakes::scratch("main-stays") / "stderr.txt";
  {
    fakes::CapturedStderr captured(log);
    call_js(*main, R"JS(
      const a = document.createElement('a');
      a.href = 'https://example.com/followed';
      document.body.appendChild(a);
      a.click();
      return true;
    )JS");
    call_js(*main, "location.href = 'https://example.com/moved'; return true;");
    webkit_web_view_load_uri(view_of(*main), "https://example.com/dropped");
    webkit_web_view_load_uri(view_of(*main), "ftp://example.com/dropped");
    ASSERT_TRUE(pump_until([&] { return lines_of(g->opened).size() >= 3; }, 30s)) << fakes::slurp(g->opened);
    pump_until([&] { return fakes::slurp(log).find("ftp://example.com/dropped") != std::string::npos; }, 30s);
  }
  auto opened = lines_of(g->opened);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/dropped", "https://example.com/followed",
                                              "https://example.com/moved"}));
  EXPECT_NE(fakes::slurp(log).find("link not opened: ftp://example.com/dropped"), std::string::npos)
      << fakes::slurp(log);
  EXPECT_EQ(call_js(*main, "return location.href;"), home);
  EXPECT_EQ(call_js(*main, "return typeof __VARNIMOTH__.invoke;"), "\"function\"");
  painted(*main);
  screenshot("main-window-stays");
}

// Nor an about: page, which would leave a white window without the bridge
// and no way back to the program's page: by the page's own move or a drop,
// it is refused and logged, and the page goes on answering its commands.
TEST(MainWindow, NoAboutPageReplacesTheProgramsPage) {
  auto main = window("main");
  ASSERT_TRUE(main);
  const std::string home = call_js(*main, "return location.href;");
  ASSERT_EQ(js_string(home).rfind("varnimoth://localhost/", 0), 0u) << home;
  struct Case {
    bool dropped;  // else the page moves itself
    std::string uri;
  };
  const Case cases[] = {{false, "about:blank"}, {true, "about:blank"}, {true, "about:srcdoc"}};
  fs::remove(g->opened);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dropped ? "dropped " : "moved to ") + c.uri);
    const fs::path log = fakes::scratch(std::string("main-about-") + (c.dropped ? "dropped" : "moved")) / "stderr.txt";
    {
      fakes::CapturedStderr captured(log);
      if (c.dropped)
        webkit_web_view_load_uri(view_of(*main), c.uri.c_str());
      else
        call_js(*main, "location.href = " + json::quote(c.uri) + "; return true;");
      EXPECT_TRUE(pump_until(
          [&] { return fakes::slurp(log).find("link not opened: " + c.uri + ": ") != std::string::npos; }, 30s))
          << fakes::slurp(log);
    }
    EXPECT_EQ(call_js(*main, "return location.href;"), home);
    const std::string after = "https://example.com/after-" + c.uri.substr(6);
    EXPECT_EQ(reply_text(invoke("open_external", "{ url: " + json::quote(after) + " }")), "ok:null");
  }
  // Each address reaches the browser through a program started on its own:
  // they land when those get to run, and in any order.
  EXPECT_TRUE(pump_until([&] { return lines_of(g->opened).size() >= 3; }, 30s)) << fakes::slurp(g->opened);
  auto opened = lines_of(g->opened);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/after-blank", "https://example.com/after-blank",
                                              "https://example.com/after-srcdoc"}));
  painted(*main);
  screenshot("main-window-about-blank");
}

// ---- what the engine offers of itself ---------------------------------------------------------

struct MenuSeen {
  bool editable = false;
  bool link = false;
  std::vector<WebKitContextMenuAction> actions;
};

struct Menus {
  std::vector<bool> asked;      // every menu the engine asked for (editable or not), before any handler
  std::vector<MenuSeen> shown;  // what is left to show after the shell's handler
};

bool has(const MenuSeen& menu, WebKitContextMenuAction action) {
  return std::find(menu.actions.begin(), menu.actions.end(), action) != menu.actions.end();
}

TEST(Engine, TheMainWindowsMenuOffersNoNavigationInReleaseBuildsAndTextFieldsKeepTheirs) {
  auto main = window("main");
  ASSERT_TRUE(main);
  call_js(*main, R"JS(
    const field = document.createElement('input');
    field.id = 'menu-field';
    field.value = 'some text';
    field.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;z-index:10';
    document.body.appendChild(field);
    const link = document.createElement('a');
    link.href = 'index.html#menu';
    link.textContent = 'a link of the program';
    link.style.cssText = 'position:fixed;left:0;top:60px;width:300px;height:40px;display:block;z-index:10';
    document.body.appendChild(link);
    return true;
  )JS");
  Menus menus;
  WebKitWebView* view = view_of(*main);
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* hit = WEBKIT_HIT_TEST_RESULT(g_value_get_object(&params[3]));
        static_cast<Menus*>(data)->asked.push_back(webkit_hit_test_result_context_is_editable(hit));
        return TRUE;
      },
      &menus, nullptr);
  // After the shell's own handler; no menu pops up.
  const gulong handler = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) -> gboolean {
            MenuSeen seen;
            seen.editable = webkit_hit_test_result_context_is_editable(hit);
            seen.link = webkit_hit_test_result_context_is_link(hit);
            for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next)
              seen.actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
            static_cast<Menus*>(data)->shown.push_back(std::move(seen));
            return TRUE;
          }),
      &menus);
  // The engine drops a press that comes while it still handles the last
  // one: press until the menu is asked for.
  const auto right_click = [&](double x, double y) {
    const std::size_t want = menus.asked.size() + 1;
    return pump_until(
        [&] {
          if (menus.asked.size() >= want) return true;
          click(*main, x, y, 3);
          // Long enough that a slow engine's menu is not taken for a dropped press.
          return pump_until([&] { return menus.asked.size() >= want; }, 15s);
        },
        90s);
  };
  const bool field_asked = right_click(100, 20);
  const bool page_asked = field_asked && right_click(600, 400);
  const bool link_asked = page_asked && right_click(100, 80);
  g_signal_remove_emission_hook(signal, hook);
  g_signal_handler_disconnect(view, handler);
  ASSERT_TRUE(field_asked && page_asked && link_asked);

  const auto shown = [&](bool editable, bool link = false) {
    std::vector<MenuSeen> found;
    for (const auto& menu : menus.shown)
      if (menu.editable == editable && menu.link == link) found.push_back(menu);
    return found;
  };
  const auto field = shown(true);
  ASSERT_FALSE(field.empty());
  for (const auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                            WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
    EXPECT_TRUE(has(field.back(), action)) << action;
  const auto page = shown(false);
  if (g->release) {
    // The page's own menu held nothing else: there is none.
    EXPECT_TRUE(page.empty());
  } else {
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(has(page.back(), WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
    EXPECT_TRUE(has(page.back(), WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
  }
  // A link of the program's own pages: at most its address to copy, since
  // opening it here would reload the program and the rest does nothing.
  const auto link = shown(false, true);
  ASSERT_FALSE(link.empty());
  EXPECT_TRUE(has(link.back(), WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
  for (const auto action : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK})
    EXPECT_EQ(has(link.back(), action), !g->release) << action;
  if (g->release) {
    for (const auto action : link.back().actions) EXPECT_EQ(action, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
  }
  for (const auto& menu : menus.shown) {
    EXPECT_EQ(has(menu, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT), !g->release);
    if (!g->release) continue;
    for (const auto action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                              WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
      EXPECT_FALSE(has(menu, action)) << action;
  }
}

// An outside page keeps the engine's whole menu for its links.
TEST(Engine, OutsidePagesKeepTheirLinkMenu) {
  auto link = guide_window();
  ASSERT_TRUE(link);
  std::vector<MenuSeen> shown;
  WebKitWebView* view = view_of(*link);
  const gulong handler = g_signal_connect(
      view, "context-menu",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) -> gboolean {
            MenuSeen seen;
            seen.link = webkit_hit_test_result_context_is_link(hit);
            for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next)
              seen.actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
            static_cast<std::vector<MenuSeen>*>(data)->push_back(std::move(seen));
            return TRUE;
          }),
      &shown);
  const bool asked = pump_until(
      [&] {
        if (!shown.empty()) return true;
        click(*link, 150, kReport * kRowHeight + 16, 3);
        return pump_until([&] { return !shown.empty(); }, 15s);
      },
      90s);
  g_signal_handler_disconnect(view, handler);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(shown.back().link);
  for (const auto action : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                            WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD})
    EXPECT_TRUE(has(shown.back(), action)) << action;
}

TEST(Engine, DeveloperExtrasFollowTheBuild) {
  for (const char* label : {"main", "link"}) {
    SCOPED_TRACE(label);
    auto w = label == std::string("link") ? guide_window() : window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_of(*w))) != FALSE,
              !g->release);
  }
}

// ---- a quit from the tray ------------------------------------------------------------------

// Ends the loop, so it runs on its own (the Quit tests are left out of the others).
// With a download under way, one that the page started under way too, and
// another one waiting in its save dialog, the tray's quit closes the dialog,
// stops both downloads without leaving their part files or touching the
// user's files, and ends the program's loop at once.
TEST(Quit, FromTheTrayClosesTheDialogStopsTheDownloadsAndEndsAtOnce) {
  std::error_code ec;
  fs::create_directories(desktop::install_root("prod"), ec);
  auto link = guide_window();
  ASSERT_TRUE(link);
  const int before = g->downloads_finished;

  const fs::path slow = g->home / "quit-slow.bin";
  fakes::spit(slow, "old");
  {
    DialogAnswer answer(slow);
    click_row(*link, kSlow);
    ASSERT_TRUE(answer.wait());
  }
  ASSERT_TRUE(pump_until([&] { return !names_starting(g->home, ".quit-slow.bin.").empty(); }, 30s));

  // The page's own download of the same slow body, into a file that is there.
  const fs::path page_target = g->home / "quit-page.bin";
  fakes::spit(page_target, "the user's own");
  {
    DialogAnswer answer(page_target);
    EXPECT_EQ(
        call_js(*window("main"), "window.quitPageDownload = __VARNIMOTH__.invoke('download_file', { url: " +
                                     json::quote(g->server->url("/slow.bin")) +
                                     ", filename: 'quit-page.bin' }).then((v) => ({ ok: v }), (e) => ({ err: e }));"
                                     " return true;"),
        "true");
    ASSERT_TRUE(answer.wait());
  }
  ASSERT_TRUE(pump_until([&] { return !names_starting(g->home, ".quit-page.bin.").empty(); }, 30s));

  // The second one's dialog, left open; the quit comes from the tray while it shows.
  struct Watch {
    int ticks_seen = 0;
    bool dialog_seen = false;
    bool quit_asked = false;
    bool stuck = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point quit_at;
  } watch;
  const guint watcher = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it; it = it->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            watch->dialog_seen = true;
        g_list_free(toplevels);
        // Drawn in its place first, for the screenshot.
        if (!watch->dialog_seen || watch->quit_asked || ++watch->ticks_seen < 5) return G_SOURCE_CONTINUE;
        watch->quit_asked = true;
        screenshot("quit-with-dialog-open");
        watch->quit_at = std::chrono::steady_clock::now();
        g_idle_add(
            [](gpointer) -> gboolean {
              shell::gtk::activate_tray_item(*g->app, "quit");
              return G_SOURCE_REMOVE;
            },
            nullptr);
        return G_SOURCE_CONTINUE;
      },
      &watch);
  // Without the quit's own work the dialog would hold the loop: after a
  // while, answered here so that the test ends and says so. The while runs
  // from the quit (the dialog's own showing has a deadline of its own), so a
  // slow start of the dialog cannot pass for a quit that hangs.
  const guint watchdog = g_timeout_add_seconds(
      1,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        const auto now = std::chrono::steady_clock::now();
        if (watch->quit_asked ? now - watch->quit_at < 60s : now - watch->started < 120s) return G_SOURCE_CONTINUE;
        watch->stuck = true;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it; it = it->next)
          if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
        g_list_free(toplevels);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &watch);
  g_idle_add(
      [](gpointer data) -> gboolean {
        click_row(*static_cast<shell::Window*>(data), kReport);
        return G_SOURCE_REMOVE;
      },
      link.get());
  const auto ended = shell::gtk::run(*g->app);
  g_source_remove(watcher);
  if (!watch.stuck) g_source_remove(watchdog);

  ASSERT_TRUE(watch.dialog_seen) << "no save dialog";
  EXPECT_TRUE(watch.quit_asked);
  EXPECT_FALSE(watch.stuck) << "the loop went on while the dialog was open";
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(platform::read_file(desktop::quit_marker_path()).value_or(""), "quit\n");
  // No dialog is left, and the download under way left nothing behind.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next)
    EXPECT_FALSE(GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)));
  g_list_free(toplevels);
  screenshot("quit-dialog-closed");
  EXPECT_EQ(names_starting(g->home, ".quit-slow.bin"), std::vector<std::string>{});
  EXPECT_TRUE(pump_until([&] { return g->downloads_finished >= before + 2; }, 30s));
  EXPECT_EQ(names_starting(g->home, ".quit-slow.bin"), std::vector<std::string>{});
  EXPECT_EQ(fakes::slurp(slow), "old");
  // The page's transfer ended with the quit, although its server still holds the body.
  const auto page_reply = json::parse(call_js(*window("main"), "return await window.quitPageDownload;", 60s));
  EXPECT_EQ(page_reply ? reply_text(*page_reply) : "no reply", "err:下载失败：程序正在退出");
  EXPECT_EQ(names_starting(g->home, ".quit-page.bin"), std::vector<std::string>{});
  EXPECT_EQ(fakes::slurp(page_target), "the user's own");
  g->slow_may_finish = true;
}

}  // namespace
