// Capture and PDF export through the real GTK shell and WebKit, driven from
// a page the way the web UI calls them.
#include <httplib.h>
#include <turbojpeg.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/loopback_server.h"
#include "fakes/test_support.h"
#include "gtk_page.h"
#include "gui/connector_commands.h"
#include "gui/dispatcher.h"
#include "gui/main_window.h"
#include "gui/page_commands.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace vdesk;
namespace fs = std::filesystem;

// Set once by Environment::SetUp and shared by every test in the binary; tests reach their windows
// through it by label, such as "main", "print" and "link", instead of keeping window handles
// between tests.
std::unique_ptr<shell::App> g_app;

using gtk_page::call_js;
using gtk_page::pump_until;
using gtk_page::wait_for_page;

// Looks the label up on every call, so a test gets whatever window currently holds "main", or an
// empty pointer if there is none.
std::shared_ptr<shell::Window> main_window() { return g_app->get_window("main"); }

// invoke() from the main page: {"ok": value} or {"err": text}; bytes as an array.
json::Value invoke(const std::string& command, const std::string& args_js) {
  // The promise is settled inside the page, so a rejected command comes back as an {err} object
  // rather than as an "error: " reply from call_js. A Uint8Array reply is turned into a plain
  // array because JSON would otherwise write it as an object keyed by index.
  const std::string text =
      call_js(*main_window(), "return await __VARNIMOTH__.invoke(" + json::quote(command) + ", " + args_js +
                                  ").then((v) => ({ ok: v instanceof Uint8Array ? "
                                  "Array.from(v) : v }), (e) => ({ err: e }));");
  // When call_js returns its "error: ..." text the parse fails; the raw text is reported with the
  // failure and an empty value is returned so the test can go on to its own checks.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value{});
}

// Returns null when find_unique yields nothing, so callers can test the pointer directly, as in
// ASSERT_TRUE(member(reply, "ok")).
const json::Value* member(const json::Value& v, std::string_view key) {
  auto found = json::find_unique(v, key);
  return found ? *found : nullptr;
}

// Runs a shell command and returns everything it wrote to standard output, read in 4096-byte
// chunks until fread returns 0. The exit status is dropped, and a failed popen gives the same
// empty string as a command with no output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class Environment : public ::testing::Environment {
 public:
  // Builds one GTK app for the whole binary with the real page and connector commands behind
  // dispatch_command, then opens an 800 x 600 window "main" and waits until its page has loaded
  // and exposes the bridge; every test below starts from that window.
  void SetUp() override {
    shell::ShellConfig config;
    auto commands = std::make_shared<gui::CommandRegistry>();
    gui::install_page_commands(*commands, config.state);
    gui::install_connector_commands(*commands);
    config.on_window_event = gui::on_main_window_event;
    // The lambda holds the registry through a shared_ptr to const, so the registry lives as long
    // as the callback and cannot be changed through it.
    config.on_command = [commands = std::shared_ptr<const gui::CommandRegistry>(commands)](shell::App& app,
                                                                                           shell::Invoke& call) {
      return gui::dispatch_command(app, commands, call);
    };
    auto built = shell::gtk::build(
        varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config));
    ASSERT_TRUE(built) << built.error();
    g_app = std::move(built->app);
    shell::WindowOptions o;
    o.label = "main";
    o.title = "main";
    o.inner_size = {800, 600};
    auto window = g_app->create_window(o);
    ASSERT_TRUE(window) << window.error();
    // Both parts must hold: a loaded document without __VARNIMOTH__ would make the first invoke()
    // fail.
    ASSERT_TRUE(wait_for_page(**window, "document.readyState === 'complete' && window.__VARNIMOTH__"));
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(PageCapture, KnownColourBlocksComeBackAsAJpegOfTheRightSize) {
  auto window = main_window();
  ASSERT_TRUE(window);
  // Four blocks of 100 x 100 CSS px in a row at the top left.
  call_js(*window, R"JS(
    document.body.innerHTML = '';
    document.body.style.margin = '0';
    const colours = ['rgb(220,30,30)', 'rgb(30,200,40)', 'rgb(20,40,210)', 'rgb(240,240,240)'];
    colours.forEach((c, i) => {
      const d = document.createElement('div');
      d.style.cssText = `position:fixed;left:${i * 100}px;top:0;width:100px;height:100px;background:${c}`;
      document.body.appendChild(d);
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
  )JS");
  // The middle two blocks, halved by maxEdge.
  const auto reply = invoke("capture_webview",
                            "{ rect: { x: 100, y: 0, w: 200, h: 100 }, viewportWidth: window.innerWidth, maxEdge: 100, "
                            "quality: 95 }");
  // The 200 x 100 rect covers the green block (x 100 to 200) and the blue one (x 200 to 300); its
  // longer edge of 200 is brought down to maxEdge 100, a factor of 0.5.
  const json::Value* ok = member(reply, "ok");
  ASSERT_TRUE(ok && ok->is_array()) << (member(reply, "err") ? member(reply, "err")->string : "?");
  std::vector<unsigned char> jpeg;
  // Each byte arrives as a JSON number and is narrowed back to one unsigned char.
  for (const auto& b : ok->items) jpeg.push_back(static_cast<unsigned char>(b.unsigned_value));
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  // The header alone gives width and height, so the size is checked before any pixel buffer is
  // allocated.
  ASSERT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs), 0);
  // 200 x 100 at the factor 0.5 gives 100 x 50.
  EXPECT_EQ(w, 100);
  EXPECT_EQ(ht, 50);
  std::vector<unsigned char> rgb(std::size_t(w) * ht * 3);
  // A pitch of 0 makes turbojpeg use w * 3 bytes per row for TJPF_RGB, which matches the buffer
  // size above.
  ASSERT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0), 0);
  tjDestroy(h);
  // Pointer to the three RGB bytes of pixel (x, y) in the row-major buffer.
  auto at = [&](int x, int y) { return rgb.data() + (std::size_t(y) * w + x) * 3; };
  const std::array<int, 3> green{30, 200, 40}, blue{20, 40, 210};
  for (int c = 0; c < 3; ++c) {
    // x 20 lies in the green half (0 to 50) and x 80 in the blue half (50 to 100), both well away
    // from the edge at 50 where JPEG blurs the colours; the tolerance of 12 allows for loss at
    // quality 95.
    EXPECT_NEAR(at(20, 25)[c], green[c], 12) << c;
    EXPECT_NEAR(at(80, 25)[c], blue[c], 12) << c;
  }
}

TEST(PrintExport, HarnessFolderGetsAnA4PdfOfTheDocument) {
  // The PDF is expected in a folder one level below the scratch folder.
  const fs::path dir = fakes::scratch("page-commands/pdf") / "nested";
  // The export takes its output folder from this variable, which is why the test looks for the
  // file in dir.
  const fakes::ScopedEnv save_dir("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR", dir.string());
  // A quote and a backslash check that the markup passes json::quote and the page unchanged; the
  // inline script would add "script ran" if it were run.
  const std::string html =
      "<html><body><p>Quote \" and backslash \\ here</p>\n<p>second line</p>"
      "<script>document.body.appendChild(document.createElement('p')).textContent = 'script ran';</script>"
      "<p>after the closing script tag</p></body></html>";
  const auto reply = invoke("print_export_html", "{ html: " + json::quote(html) + ", fileName: 'out/report.pdf' }");
  ASSERT_TRUE(member(reply, "ok")) << (member(reply, "err") ? member(reply, "err")->string : "?");
  // The slash in 'out/report.pdf' is replaced by an underscore, so the file lands directly in dir
  // and not in a subfolder.
  const fs::path pdf = dir / "out_report.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  // pdfinfo names a known page size in parentheses after its dimensions, hence the search for
  // "(A4)".
  const std::string info = run("pdfinfo '" + pdf.string() + "'");
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  // -layout keeps the text on its lines, and "-" sends it to standard output for run() to collect.
  const std::string text = run("pdftotext -layout '" + pdf.string() + "' -");
  for (const char* want : {"Quote \" and backslash \\ here", "second line", "after the closing script tag"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The markup reaches the page unchanged, but its scripts do not run.
  EXPECT_EQ(text.find("script ran"), std::string::npos) << text;
}

// An exported document carries content from the server and from users; the
// print window counts as the program's own page, so nothing in it may call commands.
TEST(PrintExport, ScriptsInTheDocumentCannotCallCommands) {
  const fs::path dir = fakes::scratch("page-commands/hostile");
  const fakes::ScopedEnv save_dir("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR", dir.string());
  // Turning keep-awake on writes true to the settings file; any call with enabled:false that got
  // through from the exported document would change that file, so its contents serve as the
  // witness.
  const auto on = invoke("set_keep_awake", "{ enabled: true }");
  ASSERT_TRUE(member(on, "ok")) << (member(on, "err") ? member(on, "err")->string : "?");
  const char* home = std::getenv("USERPROFILE");
  ASSERT_TRUE(home);
  const fs::path settings = fs::path(home) / ".varnimoth-prod" / "desktop-settings.json";
  const std::string before = run("cat '" + settings.string() + "'");
  const auto stored = json::parse(before);
  // Guards the witness itself: the stored file must already hold keepAwake true before the hostile
  // document is exported.
  ASSERT_TRUE(stored && member(*stored, "keepAwake") && member(*stored, "keepAwake")->boolean) << before;

  // The same call is planted three ways: as an onerror attribute on an image that fails to load,
  // as an inline script, and as a javascript: link.
  const std::string call = "__VARNIMOTH__.invoke('set_keep_awake',{enabled:false})";
  const std::string html = "<!doctype html><html><body><p>exported report</p><img src=x onerror=\"" + call +
                           "\"><script>" + call +
                           "; document.body.append('script ran')</script>"
                           "<a id=link href=\"javascript:" +
                           call + "\">link</a></body></html>";
  const auto reply = invoke("print_export_html", "{ html: " + json::quote(html) + ", fileName: 'hostile.pdf' }");
  ASSERT_TRUE(member(reply, "ok")) << (member(reply, "err") ? member(reply, "err")->string : "?");
  // No "script ran" in the text shows the inline script did not run before printing.
  const std::string text = run("pdftotext -layout '" + (dir / "hostile.pdf").string() + "' -");
  EXPECT_NE(text.find("exported report"), std::string::npos) << text;
  EXPECT_EQ(text.find("script ran"), std::string::npos) << text;

  // After a successful export the "print" window is still open, so the test can probe its document
  // and then closes it.
  auto print = g_app->get_window("print");
  ASSERT_TRUE(print);
  // The handler attribute was never made a function, and a javascript: link does nothing.
  EXPECT_EQ(call_js(*print, "return document.querySelector('img').onerror === null;"), "true");
  call_js(*print, "document.getElementById('link').click(); return true;");
  // Byte-for-byte comparison with the earlier contents: neither the failed image nor the clicked
  // link changed the setting.
  EXPECT_EQ(run("cat '" + settings.string() + "'"), before);
  (void)print->close();
}

TEST(PrintExport, ImageOnlyDocumentHasNoContent) {
  const fs::path dir = fakes::scratch("page-commands/empty");
  const fakes::ScopedEnv save_dir("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR", dir.string());
  // The only content is an image that cannot load and a space, which the command treats as empty.
  const auto reply = invoke("print_export_html", "{ html: '<img src=\"missing.png\"> ', fileName: 'x.pdf' }");
  const json::Value* err = member(reply, "err");
  ASSERT_TRUE(err);
  // The exact error text the command returns for empty content.
  EXPECT_EQ(err->string, "打印内容为空");
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
  // On this failure path the print window must also go away on its own.
  EXPECT_TRUE(pump_until([] { return !g_app->get_window("print"); }, std::chrono::seconds(60)));
}

// Reads the title of the GTK toplevel holding the webview, which is what the desktop shows, not
// document.title; it stays empty if the toplevel is not a GtkWindow.
std::string window_title(shell::Window& window) {
  std::string title;
  window.with_webview([&](shell::NativeWebview native) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(native.handle));
    if (GTK_IS_WINDOW(top)) title = gtk_window_get_title(GTK_WINDOW(top));
  });
  return title;
}

// The address the view currently shows, or an empty string when WebKit has none.
std::string view_uri(shell::Window& window) {
  std::string uri;
  window.with_webview([&](shell::NativeWebview native) {
    const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(native.handle));
    uri = u ? u : "";
  });
  return uri;
}

TEST(LinkWindow, ReusedNavigatedTitledInAsciiAndWithoutTheBridge) {
  // The page has no <title>, so the window title is expected to fall back to the host.
  const fakes::LoopbackServer server([](httplib::Server& http) {
    http.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>outside page</body></html>", "text/html");
    });
  });

  // A host with non-ASCII letters: the title is its punycode form. Read as
  // the window is shown: the address cannot be loaded here, and once its
  // failure is back the error page's own title is shown instead.
  if (auto open = g_app->get_window("link")) {
    (void)open->close();
    // Closes a link window left over from an earlier test, so the hook below sees the window being
    // shown for the first time.
    ASSERT_TRUE(pump_until([] { return !g_app->get_window("link"); }, std::chrono::seconds(60)));
  }
  std::vector<std::string> shown_titles;
  // The emission hook fires for "map" on every widget and records each GtkWindow's title at the
  // moment it is shown, before any failed load can replace it.
  const guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      map_signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        // The first parameter of a signal emission is the instance that emits it.
        auto* widget = g_value_get_object(params);
        if (GTK_IS_WINDOW(widget))
          if (const char* title = gtk_window_get_title(GTK_WINDOW(widget)))
            static_cast<std::vector<std::string>*>(data)->push_back(title);
        // Returning TRUE keeps the hook installed for further emissions until it is removed.
        return TRUE;
      },
      &shown_titles, nullptr);
  // The spaces around the address check that it is trimmed before use.
  const auto first = invoke("open_webview", "{ url: '  https://bücher.example/x ' }");
  // Removed right after the call, so windows shown later add no titles.
  g_signal_remove_emission_hook(map_signal, hook);
  ASSERT_TRUE(member(first, "ok")) << (member(first, "err") ? member(first, "err")->string : "?");
  auto link = g_app->get_window("link");
  ASSERT_TRUE(link);
  // Exactly one window was shown, and it bore the host in punycode.
  EXPECT_EQ(shown_titles, std::vector<std::string>{"xn--bcher-kva.example"});

  const std::string page = server.url("/page");
  const auto second = invoke("open_webview", "{ url: " + json::quote(page) + " }");
  ASSERT_TRUE(member(second, "ok"));
  // A second open_webview reuses the "link" window instead of creating another one.
  EXPECT_EQ(g_app->get_window("link"), link);  // the same window
  ASSERT_TRUE(pump_until([&] { return view_uri(*link) == page; }, std::chrono::seconds(60))) << view_uri(*link);
  ASSERT_TRUE(wait_for_page(*link, "document.body && document.body.textContent.includes('outside page')"));
  // The title follows the page shown: this one has none, so its host.
  EXPECT_TRUE(pump_until([&] { return window_title(*link) == "127.0.0.1"; }, std::chrono::seconds(60)))
      << window_title(*link);
  // An outside page gets no command bridge.
  EXPECT_EQ(call_js(*link, "return typeof window.__VARNIMOTH__;"), "\"undefined\"");

  const auto refused = invoke("open_webview", "{ url: 'file:///etc/passwd' }");
  ASSERT_TRUE(member(refused, "err"));
  EXPECT_EQ(member(refused, "err")->string, "仅支持 http/https 链接");
  // Without a host the address is rejected with a fixed prefix followed by details, so only the
  // prefix is compared.
  const auto malformed = invoke("open_webview", "{ url: 'http://' }");
  ASSERT_TRUE(member(malformed, "err"));
  EXPECT_TRUE(member(malformed, "err")->string.starts_with("链接格式无效：")) << member(malformed, "err")->string;

  (void)link->close();
}

// The export's document is the program's own writing, not the main window's
// page: what it shows in its frames is printed with the rest.
TEST(PrintExport, WhatTheDocumentsFramesShowIsInThePdf) {
  const fs::path dir = fakes::scratch("page-commands/frames");
  const fakes::ScopedEnv save_dir("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR", dir.string());
  // The srcdoc frame's text exists only inside the frame, so finding it in the PDF shows frames
  // are printed.
  const std::string html =
      "<html><head><title>framed report</title></head><body><p>before the frame</p>"
      "<iframe srcdoc=\"<p>inside the srcdoc frame</p>\"></iframe><p>after the frame</p></body></html>";
  const auto reply = invoke("print_export_html", "{ html: " + json::quote(html) + ", fileName: 'framed.pdf' }");
  ASSERT_TRUE(member(reply, "ok")) << (member(reply, "err") ? member(reply, "err")->string : "?");
  const std::string text = run("pdftotext -layout '" + (dir / "framed.pdf").string() + "' -");
  for (const char* want : {"before the frame", "inside the srcdoc frame", "after the frame"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Closes the print window if the export left it open, so later tests start without it.
  if (auto print = g_app->get_window("print")) (void)print->close();
}

}  // namespace
