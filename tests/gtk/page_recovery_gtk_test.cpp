// A window's page after its WebKit web process ends, on the real GTK
// backend: the process is killed as a crash would end it, and the page comes
// back with its bridge after the shared rules' waits, until their bound.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "gtk_page.h"
#include "gui/dispatcher.h"
#include "gui/page_commands.h"
#include "gui/shell/gtk/shell_gtk.h"
#include "gui/shell/webview2_recovery.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace vdesk;
using namespace gtk_page;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Harness {
  std::unique_ptr<shell::App> app;
  std::vector<std::string> log;
  std::vector<std::string> failed;  // "label: error", as on_page_failed got them
};
Harness* g = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Harness();
    shell::ShellConfig config;
    auto commands = std::make_shared<gui::CommandRegistry>();
    gui::install_page_commands(*commands, config.state);
    config.on_command = [commands = std::shared_ptr<const gui::CommandRegistry>(commands)](shell::App& app,
                                                                                           shell::Invoke& call) {
      return gui::dispatch_command(app, commands, call);
    };
    config.log = [](std::string_view line) { g->log.emplace_back(line); };
    config.on_page_failed = [](shell::App&, shell::Window& window, std::string error) {
      g->failed.push_back(window.label() + ": " + error);
    };
    auto built = shell::gtk::build(
        varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config));
    ASSERT_TRUE(built) << built.error();
    g->app = std::move(built->app);
    shell::WindowOptions o;
    o.label = "main";
    o.title = "main";
    auto window = g->app->create_window(o);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(wait_for_page(**window, "document.readyState === 'complete' && window.__VARNIMOTH__"));
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The engine's web processes of this program: its children of that name.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && comm.starts_with("WebKitWebProces") && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// The line that begins with `start`, logged after the first `from` lines.
bool logged(const std::string& start, std::size_t from, std::chrono::seconds limit = 60s) {
  return pump_until(
      [&] {
        for (std::size_t i = from; i < g->log.size(); ++i)
          if (g->log[i].starts_with(start)) return true;
        return false;
      },
      limit);
}

std::string log_text() {
  std::string text;
  for (const auto& line : g->log) text += line + "\n";
  return text;
}

std::string invoke(shell::Window& window, const std::string& command, const std::string& args_js) {
  return call_js(window, "return await __VARNIMOTH__.invoke(" + json::quote(command) + ", " + args_js +
                             ").then((v) => 'ok: ' + JSON.stringify(v), (e) => 'err: ' + e);");
}

// Each end is followed by a new load after a longer wait, and the page
// answers its commands again; the end after the third is one too many, and
// the page is given up in the words the Windows page gives its up with.
TEST(WebProcess, AKilledPageComesBackWithItsBridgeUntilItKeepsEnding) {
  auto main = g->app->get_window("main");
  ASSERT_TRUE(main);
  const std::string home = js_string(call_js(*main, "return location.href;"));
  ASSERT_TRUE(home.starts_with("varnimoth://localhost/")) << home;
  for (int end = 0; end < 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end + 1));
    // What the page held before: gone with a new load.
    ASSERT_EQ(call_js(*main, "window.__held = true; return true;"), "true");
    const auto pids = web_processes();
    ASSERT_FALSE(pids.empty()) << "no web process to end";
    const std::size_t from = g->log.size();
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    const std::string wait = std::to_string(1 << end) + " s";
    ASSERT_TRUE(logged("WebKit web process exited (the window main, crashed): loading the page again in " + wait, from))
        << log_text();
    ASSERT_TRUE(logged("loading the page of the window main again: " + home, from)) << log_text();
    // Not before the wait, less what a timer may come early by.
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds((1000 << end) - 100));
    ASSERT_TRUE(wait_for_page(*main, "document.readyState === 'complete' && window.__VARNIMOTH__ && !window.__held"));
    EXPECT_EQ(js_string(call_js(*main, "return location.href;")), home);
    const std::string answer = js_string(invoke(*main, "read_logs", "{}"));
    EXPECT_TRUE(answer.starts_with("ok: ")) << answer;
  }
  EXPECT_TRUE(g->failed.empty()) << g->failed.front();

  const std::size_t from = g->log.size();
  for (const pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(pump_until([] { return !g->failed.empty(); }, 60s)) << log_text();
  EXPECT_EQ(g->failed, std::vector<std::string>{"main: the WebView2 render process exited 4 times within 5 minutes"});
  EXPECT_TRUE(shell::page_given_up(g->failed.front().substr(6)));
  EXPECT_TRUE(logged("WebKit web process exited (the window main, crashed): the page is given up", from, 1s))
      << log_text();
}

}  // namespace
