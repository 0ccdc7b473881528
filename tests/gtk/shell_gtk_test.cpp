// The shell on GTK and WebKitGTK, in process: pages from the asset table,
// the page bridge with the real dispatcher, close-to-hide and the tray.
#include <httplib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/json.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "gtk_page.h"
#include "gui/dispatcher.h"
#include "gui/main_window.h"
#include "gui/shell/gtk/shell_gtk_testing.h"
#include "gui/window_shell.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace gtk_page;

using namespace vdesk;
using gui::CommandOutcome;

// One shell per process, as in the program.
struct Harness {
  // Built once in SetUp and kept for the whole process.
  std::unique_ptr<shell::App> app;
  // Filled with bodies only after the app is built; this works because on_command reads
  // h->commands on each call instead of copying it.
  std::shared_ptr<gui::CommandRegistry> commands = std::make_shared<gui::CommandRegistry>();
  // Atomic counter of status calls; tests compare it before and after, to tell which pages reached
  // the dispatcher.
  std::atomic<int> status_calls{0};
  // Entries of the form "started URL" or "finished URL" for the main window, in the order they
  // arrive.
  std::vector<std::string> page_loads;
  std::vector<std::string> sent_out;  // where outside links go
};

Harness* g_harness = nullptr;

// Options for a window whose title equals its label.
shell::WindowOptions app_window(std::string label) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.title = o.label;
  return o;
}

std::shared_ptr<shell::Window> main_window() { return g_harness->app->get_window("main"); }

class ShellEnvironment : public ::testing::Environment {
 public:
  // VDESK_SHELL_TABLE=embedded selects the web UI's embedded assets and anything else the fixture
  // folder; the EmbeddedWebUi tests look for the web UI's pages and ShellPages for the fixture's,
  // so each group matches one choice of table.
  void SetUp() override {
    auto* h = new Harness();
    g_harness = h;
    const bool embedded =
        std::getenv("VDESK_SHELL_TABLE") && std::string(std::getenv("VDESK_SHELL_TABLE")) == "embedded";
    const auto table = embedded ? varnimoth::app_context::embedded_asset_descriptor()
                                : varnimoth::app_context::fixture_web_descriptor();
    shell::ShellConfig config;
    config.on_window_event = gui::on_main_window_event;
    config.on_command = [h](shell::App& app, shell::Invoke& call) {
      return gui::dispatch_command(app, h->commands, call);
    };
    config.on_outside_link = [h](shell::App&, shell::Window*, const shell::OutsideLink& link) {
      h->sent_out.push_back(link.url);
    };
    auto built = shell::gtk::build(varnimoth::app_context::build_app_context(table), std::move(config));
    ASSERT_TRUE(built) << built.error();
    ASSERT_FALSE(built->handed_over);
    h->app = std::move(built->app);

    auto& c = *h->commands;
    // Counts every call, so the tests can tell whether a page's status request reached the
    // dispatcher.
    c.set_body("status", [h](const gui::CommandArgs&) {
      ++h->status_calls;
      return CommandOutcome::record(std::string(R"({"configured":false,"output":"{}"})"));
    });
    // Echoes the daemonInstallConfig argument back, so the page sees whether quotes, backslashes
    // and </script> survive the round trip.
    c.set_body("save_config",
               [](const gui::CommandArgs& a) { return CommandOutcome::text(a.text("daemonInstallConfig")); });
    // Five fixed bytes covering 0, 127, 128 and 255, followed by the quality argument, check both
    // raw-bytes replies and that the arguments arrive.
    c.set_body("capture_webview", [](const gui::CommandArgs& a) {
      return CommandOutcome::bytes({0, 1, 127, 128, 255, a.u8("quality")});
    });
    // Throws so the bridge test can check how an exception in a body is reported: "command
    // stop_daemon failed: boom".
    c.set_body("stop_daemon", [](const gui::CommandArgs&) -> CommandOutcome { throw std::runtime_error("boom"); });
    c.set_body("local_server_start", [](const gui::CommandArgs&) {
      // A structured error; the page receives it as an object and not as a string.
      return CommandOutcome::command_error(R"({"code":"env_unsupported","message":"no docker"})");
    });
    // Returns null, yet bad arguments are still rejected with their own errors, so the checks on
    // arguments run before this body.
    c.set_body("set_keep_awake", [](const gui::CommandArgs&) { return CommandOutcome::null(); });
    // What the web UI's page "/desktop" reads besides status.
    const auto record = [](const char* json) {
      // The const char* captured points at a string literal, which lives for the whole program.
      return [json](const gui::CommandArgs&) { return CommandOutcome::record(std::string(json)); };
    };
    c.set_body("local_server_status", record(R"({"installed":true,"running":false,"wsl":{"available":true}})"));
    c.set_body("desktop_settings",
               record(R"({"supported":true,"keepAwake":true,"runAsAdmin":false,"canRunAsAdmin":true})"));
    c.set_body("local_server_sharing_status", record(R"({"visible":false,"enabled":false,"state":"off"})"));

    // The program's own set-up step: window "main" (visible), layout, tray.
    const auto setup = gui::setup_shell(false, *h->app, [] {});
    ASSERT_TRUE(setup) << setup.error();
    auto window = h->app->get_window("main");
    ASSERT_TRUE(window);
    window->on_page_load([h](shell::Window&, const shell::PageLoad& load) {
      h->page_loads.push_back((load.stage == shell::PageLoad::Stage::started ? "started " : "finished ") + load.url);
    });
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

// ---- the embedded web UI --------------------------------------------------------------

TEST(EmbeddedWebUi, MainWindowShowsTheEmbeddedIndexPage) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_page(*window, "document.readyState === 'complete' && document.getElementById('root')"));
  EXPECT_EQ(js_string(call_js(*window, "return document.title;")), "岚梭工坊");
  EXPECT_EQ(js_string(call_js(*window, "return location.href;")), "varnimoth://localhost/index.html");
  // The && yields false unless the desktop flag is exactly true, so the reply "function" shows
  // both that the flag is set and that invoke exists.
  EXPECT_EQ(call_js(*window, "return window.__VARNIMOTH_DESKTOP__ === true && typeof __VARNIMOTH__.invoke;"),
            "\"function\"");
  EXPECT_EQ(window->is_visible(), true);
}

// The web UI's own page "/desktop", routed by the page itself, with replies from the dispatcher.
TEST(EmbeddedWebUi, DesktopPageRendersTheDispatchersReplies) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_page(*window, "document.readyState === 'complete' && document.querySelector('nav')"));
  const int before = g_harness->status_calls;
  // The web UI routes itself; the call returns before the route has rendered anything.
  call_js(*window, "location.assign('/desktop'); return true;");
  const auto main_text = [&] {
    // A short limit per call, because a call that meets the navigation can lose its reply; the
    // "error: no result" it then returns lacks the text, so the pump just tries again.
    return js_string(
        call_js(*window, "return document.querySelector('main')?.innerText ?? '';", std::chrono::seconds(5)));
  };
  ASSERT_TRUE(pump_until([&] { return main_text().find("启动服务") != std::string::npos; }, std::chrono::seconds(90)))
      << main_text();
  const std::string text = main_text();
  for (const char* part : {"本机", "本机服务", "已停止", "其他"}) EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_EQ(js_string(call_js(*window, "return location.pathname;")), "/desktop");
  // The desktop page asked for status itself, through the bridge.
  EXPECT_GT(g_harness->status_calls.load(), before);
}

// ---- pages of the fixture folder ---------------------------------------------------------

TEST(ShellPages, ModuleScriptsAndFallbacksComeFromTheAssetTable) {
  auto window = main_window();
  ASSERT_TRUE(window);
  // The fixture's module script (and the module it imports) fill the root.
  ASSERT_TRUE(wait_for_page(
      *window, "document.getElementById('root') && document.getElementById('root').textContent === 'ready'"));
  EXPECT_EQ(js_string(call_js(*window, "return document.title;")), "岚梭工坊");
  // A body margin of 0px shows that the fixture's stylesheet was served from the asset table and
  // applied.
  EXPECT_EQ(js_string(call_js(*window, "return getComputedStyle(document.body).marginTop;")), "0px");
  // A route of the web UI: no such file, the entry page is served.
  EXPECT_EQ(
      js_string(call_js(
          *window,
          "const r = await fetch('/desktop/connect'); return r.status + ' ' + (await r.text()).includes('<title>');")),
      "200 true");
  // Percent-encoded slashes name the same file.
  EXPECT_EQ(
      js_string(call_js(
          *window, "const r = await fetch('/assets%2Fworker.mjs'); return (await r.text()).includes('ready') + '';")),
      "true");
  // Checks the page-load callback registered in SetUp saw the index page finish.
  EXPECT_TRUE(std::find(g_harness->page_loads.begin(), g_harness->page_loads.end(),
                        "finished varnimoth://localhost/index.html") != g_harness->page_loads.end());
}

TEST(ShellBridge, CommandsRoundTripWithTheirReplyKinds) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_page(*window, "window.__VARNIMOTH__"));
  // The eleven calls run at once; Promise.all keeps its results in the order of the calls, not the
  // order they finish, so the index of each result below names its call.
  const std::string result = call_js(*window, R"JS(
    const inv = __VARNIMOTH__.invoke;
    const settle = (p) => p.then((v) => ({ ok: v instanceof Uint8Array ? Array.from(v) : v }), (e) => ({ err: e }));
    return await Promise.all([
      settle(inv('status')),
      settle(inv('save_config', { daemonInstallConfig: 'code "1" \\ </script>', extra: true })),
      settle(inv('capture_webview', { rect: { x: 1, y: 2, w: 3, h: 4 }, viewportWidth: 800, maxEdge: 4096, quality: 90 })),
      settle(inv('set_keep_awake', {})),
      settle(inv('set_keep_awake', { enabled: 'yes' })),
      settle(inv('stop_daemon')),
      settle(inv('local_server_start')),
      settle(inv('update_status')),
      settle(inv('no_such_command')),
      settle(inv('set_keep_awake', new Uint8Array([1, 2]))),
      settle(inv('set_keep_awake', { enabled: false })),
    ]);
  )JS");
  const auto v = vdesk::json::parse(result);
  ASSERT_TRUE(v && v->is_array()) << result;
  ASSERT_EQ(v->items.size(), 11u) << result;
  // Linear search through the members of result i; null if the key is absent.
  const auto field = [&](std::size_t i, std::string_view key) -> const vdesk::json::Value* {
    for (const auto& m : v->items[i].members)
      if (m.first == key) return &m.second;
    return nullptr;
  };
  const auto err = [&](std::size_t i) {
    const auto* e = field(i, "err");
    return e && e->is_string() ? e->string : std::string("<no error>");
  };
  // The status record reaches the page as a parsed object, not as a string of JSON.
  ASSERT_TRUE(field(0, "ok") && field(0, "ok")->is_object()) << result;
  ASSERT_TRUE(field(1, "ok") && field(1, "ok")->is_string()) << result;
  // Quotes, backslash and </script> come back exactly as sent.
  EXPECT_EQ(field(1, "ok")->string, "code \"1\" \\ </script>");
  ASSERT_TRUE(field(2, "ok") && field(2, "ok")->is_array()) << result;
  std::vector<std::uint64_t> bytes;
  for (const auto& b : field(2, "ok")->items) bytes.push_back(b.unsigned_value);
  // The five fixed bytes and then quality 90, in order.
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{0, 1, 127, 128, 255, 90}));
  // {} has no enabled key at all.
  EXPECT_EQ(err(3), "invalid argument `enabled` of command `set_keep_awake`: the key is missing");
  // 'yes' is a string where a boolean is expected.
  EXPECT_EQ(err(4), "invalid argument `enabled` of command `set_keep_awake`: expected a boolean, found a string");
  EXPECT_EQ(err(5), "command stop_daemon failed: boom");
  // The structured command error arrives as an object.
  ASSERT_TRUE(field(6, "err") && field(6, "err")->is_object()) << result;
  // update_status has no body in this harness, yet gets a different error from an unknown name
  // such as no_such_command.
  EXPECT_EQ(err(7), "Command update_status is not yet available");
  EXPECT_EQ(err(8), "Command no_such_command not found");
  // A Uint8Array as arguments is refused before the body, since the arguments must be a JSON
  // object.
  EXPECT_EQ(err(9), "invalid arguments of command `set_keep_awake`: expected a JSON object, found raw bytes");
  // A null reply settles as ok with null.
  EXPECT_TRUE(field(10, "ok") && field(10, "ok")->is_null()) << result;
}

TEST(ShellBridge, EventsReachThePagesListeners) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_for_page(*window, "window.__VARNIMOTH__"));
  call_js(*window,
          "window.__lines = []; __VARNIMOTH__.listen('local-server-log', (e) => window.__lines.push(e.payload.line)); "
          "return 1;");
  // Emitted to every window; the listener must keep only its own event name.
  g_harness->app->emit_all("local-server-log", R"({"line":"step 1 \"ok\""})");
  g_harness->app->emit_all("other-event", R"({"line":"not for us"})");
  g_harness->app->emit_all("local-server-log", R"({"line":"step 2"})");
  ASSERT_TRUE(wait_for_page(*window, "window.__lines.length >= 2"));
  // The extra pump gives a wrongly delivered third line time to arrive before the exact
  // comparison.
  pump_for(std::chrono::milliseconds(100));
  // Exact contents and order: two lines, the escaped quotes intact, "not for us" absent.
  EXPECT_EQ(call_js(*window, "return window.__lines;"), R"(["step 1 \"ok\"","step 2"])");
}

// Each page learns its window's label, which it cannot change: the web UI
// runs its start-up only in "main", not in the print window.
TEST(ShellBridge, PagesSeeTheirWindowsLabel) {
  // The label as the page reads it after trying to overwrite it.
  const std::string label_after_write =
      "'use strict'; try { __VARNIMOTH__.windowLabel = 'main'; return 'overwritten'; }"
      " catch (e) { return __VARNIMOTH__.windowLabel; }";
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_for_page(*main, "window.__VARNIMOTH__"));
  EXPECT_EQ(js_string(call_js(*main, "return __VARNIMOTH__.windowLabel;")), "main");

  // The odd label with quotes, backslash, </script> and a newline checks that the label is placed
  // in the page's script without breaking it.
  for (const std::string label : {"print", "it's \"odd\" \\ </script>\n"}) {
    SCOPED_TRACE(label);
    auto made = g_harness->app->create_window(app_window(label));
    ASSERT_TRUE(made) << made.error();
    auto window = *made;
    ASSERT_TRUE(wait_for_page(*window, "window.__VARNIMOTH__"));
    // In strict mode a write to a read-only property throws, so the catch returns the label;
    // 'overwritten' would mean the write went through.
    EXPECT_EQ(js_string(call_js(*window, label_after_write)), label);
    window->close();
    // Waits until the window is gone, so each pass ends with the window closed before the next one
    // starts.
    ASSERT_TRUE(pump_until([&] { return !g_harness->app->get_window(label); }));
  }
}

// Pages that are not the program's own are refused: another origin in a
// window with the bridge, and a frame of another origin inside our page.
TEST(ShellBridge, PagesOfAnotherOriginAreRefused) {
  const fakes::LoopbackServer server([](httplib::Server& http) {
    http.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>outside</title><p>outside</p>", "text/html");
    });
    http.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
      // The frame tries a bridge call by posting to its parent, then reports whether it saw a
      // WebKit message handler or __VARNIMOTH__.
      res.set_content(R"(<!doctype html><script>
      const seen = String(!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnimoth)) +
                   '/' + typeof window.__VARNIMOTH__;
      parent.postMessage({ __varnimothBridge: 'call', id: 1, cmd: 'status', args: '{}' }, '*');
      parent.postMessage({ frameSaw: seen }, '*');
    </script>)",
                      "text/html");
    });
  });
  // A port above 0 shows the loopback server is listening.
  ASSERT_GT(server.port(), 0);
  const std::string origin = server.origin();

  auto made = g_harness->app->create_window(app_window("probe"));
  ASSERT_TRUE(made) << made.error();
  auto window = *made;
  ASSERT_TRUE(wait_for_page(*window, "window.__VARNIMOTH__ && document.readyState === 'complete'"));

  const auto sent_out = [](const std::string& url) {
    return std::find(g_harness->sent_out.begin(), g_harness->sent_out.end(), url) != g_harness->sent_out.end();
  };

  // A frame of another origin inside our own page. The engine's policy
  // decision does not say which frame navigates: every frame of the
  // program's windows is held to its origin, so the frame stays blank.
  const int before = g_harness->status_calls.load();
  call_js(*window,
          "window.__frame = null; addEventListener('message', (e) => { if (e.data && e.data.frameSaw) window.__frame = "
          "e.data.frameSaw; });"
          "const f = document.createElement('iframe'); f.src = '" +
              origin + "/frame.html'; document.body.appendChild(f); return 1;");
  // A refused frame navigation is handed to on_outside_link, which records its address in
  // sent_out.
  ASSERT_TRUE(pump_until([&] { return sent_out(origin + "/frame.html"); })) << "the frame's navigation was let through";
  // Gives a frame that did load time to post its message before the check.
  pump_for(std::chrono::milliseconds(500));
  // "null" means no frameSaw message came, and about:blank means the frame never left its blank
  // page; reading its href works only because a blank frame shares the parent's origin.
  EXPECT_EQ(js_string(call_js(*window,
                              "return String(window.__frame) + ' ' + "
                              "document.querySelector('iframe').contentWindow.location.href;")),
            "null about:blank");
  // The frame's posted bridge call never reached status.
  EXPECT_EQ(g_harness->status_calls.load(), before);
  // The page itself still gets through.
  EXPECT_EQ(call_js(*window, "return (await __VARNIMOTH__.invoke('status')).configured;"), "false");
  // The page's own call counts once.
  EXPECT_EQ(g_harness->status_calls.load(), before + 1);

  // The same window asked to show other origins: it stays on its page,
  // bridge and all, and the address goes where outside links go.
  const std::string own = js_string(call_js(*window, "return location.href;"));
  // The second address starts with "localhost" but names another host, so a prefix match on the
  // origin is not enough to let it through.
  for (const std::string& url : {origin + "/page.html", std::string("varnimoth://localhost.evil/index.html")}) {
    SCOPED_TRACE(url);
    // Loaded straight through WebKit, bypassing the page's script, as a navigation from anywhere
    // would be.
    window->with_webview(
        [&](shell::NativeWebview native) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(native.handle), url.c_str()); });
    ASSERT_TRUE(pump_until([&] { return sent_out(url); })) << "the window left the program's pages";
    EXPECT_EQ(js_string(call_js(*window, "return location.href;")), own);
    EXPECT_EQ(call_js(*window, "return (await __VARNIMOTH__.invoke('status')).configured;"), "false");
  }
  // One call for the page's own check and one per refused address.
  EXPECT_EQ(g_harness->status_calls.load(), before + 3);

  window->close();
  // The result is checked right below instead of through the pump's return value.
  pump_until([] { return !g_harness->app->get_window("probe"); });
  EXPECT_FALSE(g_harness->app->get_window("probe"));
}

TEST(ShellWindows, ClosingMainHidesItAndTheTrayShowsItAgain) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_EQ(window->is_visible(), true);
  // A label is used once.
  EXPECT_FALSE(g_harness->app->create_window(app_window("main")));

  ASSERT_TRUE(window->close());
  ASSERT_TRUE(pump_until([&] { return window->is_visible() == false; }));
  // The same object still holds "main": the window was hidden, not destroyed.
  EXPECT_EQ(g_harness->app->get_window("main"), window);  // hidden, not destroyed

  // The tray menu item "open" shows the hidden window again.
  ASSERT_TRUE(shell::gtk::activate_tray_item(*g_harness->app, "open"));
  EXPECT_TRUE(pump_until([&] { return window->is_visible() == true; }));

  window->close();
  ASSERT_TRUE(pump_until([&] { return window->is_visible() == false; }));
  // A left click released on the tray icon also shows the window.
  gui::on_tray_icon_event(*g_harness->app, {shell::TrayIconEvent::Kind::click, shell::TrayIconEvent::Button::left,
                                            shell::TrayIconEvent::ButtonState::up});
  EXPECT_TRUE(pump_until([&] { return window->is_visible() == true; }));
  // An item name the tray does not have gives false.
  EXPECT_FALSE(shell::gtk::activate_tray_item(*g_harness->app, "missing"));
}

}  // namespace
