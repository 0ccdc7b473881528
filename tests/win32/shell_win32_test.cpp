// The Win32 backend of the shell below the webview, in process under Wine:
// the window "main" placed from its monitor's work area, close-to-hide, the
// tray's events reaching the handlers, a second start handing over, the
// save dialog answered as the user would, and the event loop with work
// posted from other threads.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "gui/main_window.h"
#include "gui/shell/win32/run_later_win32.h"
#include "gui/shell/win32/shell_win32_testing.h"
#include "gui/window_shell.h"
#include "platform/win32/wide.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace {

using namespace vdesk;
constexpr char kChildFlag[] = "--hand-over-child";
// Wine under load: a process start can take many seconds.
constexpr std::chrono::seconds kProcessLimit{120};

std::string test_scope() { return "vdesk-shell-test-" + std::to_string(GetCurrentProcessId()); }

struct Harness {
  std::unique_ptr<shell::App> app;
  std::vector<std::vector<std::string>> second_starts;
  std::atomic<int> setup_runs{0};
};

Harness& harness() {
  static Harness* h = [] {
    auto* h = new Harness();
    shell::ShellConfig config;
    config.on_second_instance = [h](shell::App& app, std::vector<std::string> args, std::string cwd) {
      h->second_starts.push_back(args);
      gui::on_second_instance(app, std::move(args), std::move(cwd));
    };
    config.setup = [h](shell::App&) -> shell::Result {
      ++h->setup_runs;
      return {};
    };
    config.on_window_event = gui::on_main_window_event;
    shell::win32::BuildOptions options;
    options.instance_scope = test_scope();
    auto built = shell::win32::build_with(
        varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config),
        std::move(options));
    // Every test needs it: without one the program ends at once, saying why.
    if (!built || built->handed_over || !built->app) {
      std::fprintf(stderr, "the test's shell was not built: %s\n",
                   !built               ? built.error().c_str()
                   : built->handed_over ? "it handed over to another instance"
                                        : "no app");
      std::fflush(stderr);
      std::_Exit(3);
    }
    h->app = std::move(built->app);
    return h;
  }();
  return *h;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

HWND hwnd_of(shell::Window& window) { return static_cast<HWND>(shell::win32::native_window(window)); }

std::shared_ptr<shell::Window> main_window() {
  auto& h = harness();
  if (auto window = h.app->get_window(gui::kMainWindowLabel)) return window;
  // The real set-up step: window "main", its layout, the tray.
  auto done = gui::setup_shell(/*autostart=*/false, *h.app, [] {});
  if (!done) ADD_FAILURE() << done.error();
  return h.app->get_window(gui::kMainWindowLabel);
}

bool visible(const std::shared_ptr<shell::Window>& window) { return IsWindowVisible(hwnd_of(*window)) != FALSE; }

TEST(Win32Shell, MainWindowIsPlacedFromTheWorkAreaOfItsMonitor) {
  const auto window = main_window();
  ASSERT_TRUE(window);
  const HWND hwnd = hwnd_of(*window);
  EXPECT_TRUE(visible(window));
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(platform::from_wide(title).value_or(""), harness().app->context().package_info.name);

  // The monitor the layer reports is the system's, work area and scale.
  const auto monitor = window->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ((*monitor)->x, info.rcWork.left);
  EXPECT_EQ((*monitor)->y, info.rcWork.top);
  EXPECT_EQ((*monitor)->width, static_cast<std::uint32_t>(info.rcWork.right - info.rcWork.left));
  EXPECT_EQ((*monitor)->height, static_cast<std::uint32_t>(info.rcWork.bottom - info.rcWork.top));
  const double s = (*monitor)->scale_factor;
  EXPECT_DOUBLE_EQ(s, GetDpiForWindow(hwnd) / 96.0);

  // A 1920 x 1080 screen: 1280 x 800 inside, centred in the work area less
  // the margins the layout keeps.
  const double W = (*monitor)->width / s, H = (*monitor)->height / s;
  ASSERT_GE(W, 1296);
  ASSERT_GE(H, 848);
  RECT client{}, outer{};
  GetClientRect(hwnd, &client);
  GetWindowRect(hwnd, &outer);
  EXPECT_EQ(client.right - client.left, std::lround(1280 * s));
  EXPECT_EQ(client.bottom - client.top, std::lround(800 * s));
  EXPECT_EQ(outer.left, std::lround(((*monitor)->x / s + (W - 16 - 1280) * 0.5) * s));
  EXPECT_EQ(outer.top, std::lround(((*monitor)->y / s + (H - 48 - 800) * 0.5) * s));
  EXPECT_FALSE(IsZoomed(hwnd));

  // The minimum inner size given at creation holds against the user's resizing.
  MINMAXINFO limits{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  RECT min_outer{0, 0, std::lround(1024 * s), std::lround(640 * s)};
  AdjustWindowRectExForDpi(&min_outer, GetWindowLongW(hwnd, GWL_STYLE), FALSE, GetWindowLongW(hwnd, GWL_EXSTYLE),
                           GetDpiForWindow(hwnd));
  EXPECT_EQ(limits.ptMinTrackSize.x, min_outer.right - min_outer.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, min_outer.bottom - min_outer.top);
}

TEST(Win32Shell, WindowsByLabelAndTheirRequests) {
  auto& app = *harness().app;
  shell::WindowOptions options;
  options.label = "link";
  options.title = "example.com";
  options.inner_size = {640, 480};
  options.visible = false;
  auto link = app.create_window(options);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(app.get_window("link"), *link);
  EXPECT_FALSE(app.create_window(options)) << "a label is taken once";
  EXPECT_EQ(app.get_window("nothing"), nullptr);

  auto& w = **link;
  EXPECT_FALSE(*w.is_visible());
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(*w.is_visible());
  ASSERT_TRUE(w.maximize());
  EXPECT_TRUE(*w.is_maximized());
  ShowWindow(hwnd_of(w), SW_MINIMIZE);
  ASSERT_TRUE(w.unminimize());
  EXPECT_FALSE(IsIconic(hwnd_of(w)));
  ASSERT_TRUE(w.hide());
  EXPECT_FALSE(*w.is_visible());
  // Without a page engine the page calls say so rather than pretend.
  EXPECT_FALSE(w.eval("1"));
  EXPECT_FALSE(w.print());

  // Any window other than "main" really closes: the label is free again.
  const HWND hwnd = hwnd_of(w);
  SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(pump_until([&] { return app.get_window("link") == nullptr; }));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(w.show()) << "requests to a closed window fail";
}

TEST(Win32Shell, ClosingMainHidesItAndTheTrayBringsItBack) {
  auto& app = *harness().app;
  const auto window = main_window();
  ASSERT_TRUE(window);
  const HWND hwnd = hwnd_of(*window);

  struct Case {
    const char* how;
    std::function<bool()> bring_back;
  };
  const Case cases[] = {
      {"left-button release on the tray icon", [&] { return shell::win32::click_tray_icon(app); }},
      {"the tray menu's 打开", [&] { return shell::win32::activate_tray_item(app, "open"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The user's close button: a close request, turned into a hide.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    pump_until([] { return false; }, std::chrono::seconds(0));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(visible(window));
    EXPECT_EQ(app.get_window(gui::kMainWindowLabel), window);
    ShowWindow(hwnd, SW_MINIMIZE);
    ShowWindow(hwnd, SW_HIDE);
    ASSERT_TRUE(c.bring_back());
    EXPECT_TRUE(visible(window));
    EXPECT_FALSE(IsIconic(hwnd)) << "shown unminimised";
  }
  EXPECT_FALSE(shell::win32::activate_tray_item(app, "no-such-entry"));
}

TEST(Win32Shell, OneTrayForTheApplicationsLifetime) {
  // A second tray is refused: the application has one for its lifetime.
  main_window();
  shell::TrayOptions options;
  options.menu = {{"a", "A", true}};
  EXPECT_FALSE(harness().app->create_tray(options));
}

TEST(Win32Shell, SecondStartHandsOverAndEndsWithZero) {
  auto& h = harness();
  const auto window = main_window();
  ASSERT_TRUE(window);
  ShowWindow(hwnd_of(*window), SW_HIDE);
  h.second_starts.clear();

  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" " + platform::to_wide(kChildFlag).value() + L" " +
                         platform::to_wide(test_scope()).value() + L" \"an argument\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  DWORD code = 99;
  // A second Wine process starts, hands over and ends.
  EXPECT_TRUE(pump_until([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, kProcessLimit));
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);

  ASSERT_TRUE(pump_until([&] { return !h.second_starts.empty(); }));
  const auto& args = h.second_starts.front();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "an argument");
  EXPECT_TRUE(visible(window)) << "the running instance shows its window";
}

// Work for later runs once, and its timer goes with it: one left behind
// would wake the loop for ever.
TEST(Win32Shell, WorkForLaterRunsOnceAndLeavesNoTimer) {
  int runs = 0;
  ASSERT_TRUE(shell::win32::run_later(std::chrono::milliseconds(1), [&] { ++runs; }, {}));
  // The thread timer whose dispatch ran the work.
  std::optional<UINT_PTR> timer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runs == 0 && std::chrono::steady_clock::now() < end) {
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      continue;
    }
    DispatchMessageW(&msg);
    if (runs > 0 && msg.message == WM_TIMER && !msg.hwnd) timer = msg.wParam;
  }
  ASSERT_EQ(runs, 1) << "the work did not run";
  ASSERT_TRUE(timer);
  // Killing it here finds none: it went when the work ran.
  EXPECT_FALSE(KillTimer(nullptr, *timer)) << "the timer of work that has run still fires";
}

TEST(Win32Shell, ThePagesWindowLeavesItsChildrenUnpainted) {
  const auto window = main_window();
  ASSERT_TRUE(window);
  // The engine's own window is drawn by the engine: the parent's painting
  // would flicker over it.
  EXPECT_TRUE(GetWindowLongW(hwnd_of(*window), GWL_STYLE) & WS_CLIPCHILDREN);
}

// ---- the tray and the taskbar -----------------------------------------------------------

// A taskbar as Shell_NotifyIconW reaches it: it holds the icons added while
// it is up, refuses adds while it is down, and forgets all when it restarts.
struct FakeTaskbar {
  bool up = true;
  int refuse_adds = 0;  // the next adds refused even when up
  bool has_icon = false;
  std::vector<std::string> calls;  // "add ok", "add refused", "modify ...", "version", "delete"

  bool notify(unsigned long message, void* raw) {
    const auto* data = static_cast<NOTIFYICONDATAW*>(raw);
    if (data->cbSize != sizeof(NOTIFYICONDATAW) || !data->hWnd) {
      calls.push_back("malformed");
      return false;
    }
    switch (message) {
      case NIM_ADD: {
        const bool ok = up && !has_icon && refuse_adds == 0;
        if (refuse_adds > 0) --refuse_adds;
        if (ok) has_icon = true;
        calls.push_back(ok ? "add ok" : "add refused");
        return ok;
      }
      case NIM_MODIFY:
        calls.push_back(has_icon ? "modify ok" : "modify refused");
        return has_icon;
      case NIM_SETVERSION:
        calls.push_back("version");
        return has_icon;
      case NIM_DELETE:
        calls.push_back("delete");
        has_icon = false;
        return true;
      default:
        calls.push_back("other");
        return false;
    }
  }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// An application of its own, on its own guard scope, whose tray talks to `taskbar`.
std::unique_ptr<shell::App> app_with_taskbar(FakeTaskbar& taskbar) {
  shell::win32::BuildOptions options;
  options.instance_scope = test_scope() + "-tray";
  options.notify_icon = [&taskbar](unsigned long message, void* data) { return taskbar.notify(message, data); };
  auto built = shell::win32::build_with(
      varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), {},
      std::move(options));
  if (!built || built->handed_over) return nullptr;
  return std::move(built->app);
}

TEST(Win32Shell, TheTrayIconComesBackWithTheTaskbar) {
  FakeTaskbar taskbar;
  auto app = app_with_taskbar(taskbar);
  ASSERT_TRUE(app);
  const HWND host = static_cast<HWND>(shell::win32::native_host(*app));
  ASSERT_TRUE(host);
  shell::TrayOptions options;
  options.menu = {{"open", "打开", true}};
  options.tooltip = "tray test";

  // At log-on the taskbar is not up yet: the start goes on, and the icon
  // comes a little later.
  taskbar.up = false;
  const auto made = app->create_tray(options);
  ASSERT_TRUE(made) << "a refused icon ends the start: " << made.error();
  EXPECT_EQ(taskbar.count("add refused"), 1);
  EXPECT_TRUE(shell::win32::click_tray_icon(*app)) << "the tray is there without its icon";
  taskbar.up = true;
  EXPECT_TRUE(pump_until([&] { return taskbar.has_icon; }, std::chrono::seconds(30))) << "the add was not tried again";
  EXPECT_EQ(taskbar.count("add ok"), 1);

  // Explorer restarts: its new taskbar has none of the old icons and says so
  // to every top-level window.
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbar_created, 0u);
  taskbar.has_icon = false;
  SendMessageW(host, taskbar_created, 0, 0);
  EXPECT_TRUE(taskbar.has_icon) << "the icon was not added to the new taskbar";
  EXPECT_EQ(taskbar.count("add ok"), 2);

  // A new taskbar that refuses the first add gets the icon a little later.
  taskbar.has_icon = false;
  taskbar.refuse_adds = 1;
  SendMessageW(host, taskbar_created, 0, 0);
  EXPECT_FALSE(taskbar.has_icon);
  EXPECT_TRUE(pump_until([&] { return taskbar.has_icon; }, std::chrono::seconds(30)));

  // The same message while the icon is still there (Explorer says it again
  // when the screen's scale changes) keeps the one icon.
  SendMessageW(host, taskbar_created, 0, 0);
  EXPECT_TRUE(taskbar.has_icon);
  EXPECT_EQ(taskbar.calls.back(), "version");

  app.reset();
  EXPECT_FALSE(taskbar.has_icon) << "the icon stays behind the program";
}

// ---- the single-instance pipe -------------------------------------------------------------

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::from_wide(text).value_or("?");
  LocalFree(text);
  return out;
}

std::string this_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string sid = "?";
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    sid = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  CloseHandle(token);
  return sid;
}

TEST(Win32Shell, TheHandOverPipeAdmitsThisUserAndTheSystemOnly) {
  main_window();  // the guard listens
  const std::wstring name = L"\\\\.\\pipe\\" + platform::to_wide(test_scope()).value();
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The pipe has one instance, made again after each client.
  ASSERT_TRUE(pump_until([&] {
    pipe = CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 200);
    return pipe != INVALID_HANDLE_VALUE;
  }));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(pipe);
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(dacl) << "a pipe without an access list admits everyone";
  std::vector<std::string> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    allowed.push_back(sid_text(reinterpret_cast<PSID>(&allow->SidStart)));
  }
  LocalFree(descriptor);
  std::sort(allowed.begin(), allowed.end());
  std::vector<std::string> expected = {this_user_sid(), "S-1-5-18"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allowed, expected);
}

// ---- the save dialog, answered from another thread ----------------------------------

// A modal dialog that never shows (or never goes) would hang the test
// process: it ends instead, saying why.
[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "save dialog: %s\n", why);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  std::abort();
}

// The visible top-level dialog of `thread`, if any.
HWND shown_dialog(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, 16);
        if (std::wstring_view(cls) != L"#32770" || !IsWindowVisible(hwnd)) return TRUE;
        *reinterpret_cast<HWND*>(out) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The texts of the dialog's edit fields, where its file name is.
std::vector<std::string> edit_texts(HWND dialog) {
  std::vector<std::string> texts;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(child, cls, 16);
        if (std::wstring_view(cls) == L"Edit") {
          wchar_t text[MAX_PATH] = {};
          GetWindowTextW(child, text, MAX_PATH);
          reinterpret_cast<std::vector<std::string>*>(out)->push_back(platform::from_wide(text).value_or("?"));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

struct DialogRun {
  std::optional<std::filesystem::path> chosen;
  bool shown = false;
  std::vector<std::string> edits;  // when it was shown
  HWND owner = nullptr;            // the dialog's owner window
};

// `choose_save_path` on the main thread while a helper waits for its dialog
// to show and then presses `button` (IDOK or IDCANCEL) as the user's click would.
DialogRun answer_save_dialog(shell::App& app, const std::string& name, int button, shell::Window* asking = nullptr) {
  using clock = std::chrono::steady_clock;
  const DWORD main_thread = GetCurrentThreadId();
  std::atomic<bool> returned{false};
  DialogRun run;
  std::thread helper([&] {
    auto deadline = clock::now() + std::chrono::seconds(60);
    HWND dialog = nullptr;
    while (!returned && !(dialog = shown_dialog(main_thread))) {
      if (clock::now() > deadline) give_up("no dialog appeared within 60 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!dialog) return;  // the call came back without showing one
    run.shown = true;
    run.edits = edit_texts(dialog);
    run.owner = GetWindow(dialog, GW_OWNER);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
    deadline = clock::now() + std::chrono::seconds(60);
    while (!returned) {
      if (clock::now() > deadline) give_up("the dialog was answered but the call did not return within 60 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  run.chosen = asking ? app.choose_save_path_for(*asking, name) : app.choose_save_path(name);
  returned = true;
  helper.join();
  return run;
}

TEST(Win32Shell, SaveDialogOffersTheNameAndGivesBackTheUsersAnswer) {
  auto& app = *harness().app;
  struct Case {
    std::string name;
    int button;
  };
  const Case cases[] = {
      {"report.txt", IDCANCEL},
      {"report.txt", IDOK},
      {"周报 2024.txt", IDOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.button == IDOK ? " accepted" : " cancelled"));
    const DialogRun run = answer_save_dialog(app, c.name, c.button);
    ASSERT_TRUE(run.shown);
    std::string fields;
    for (const auto& text : run.edits) fields += " [" + text + "]";
    EXPECT_NE(std::find(run.edits.begin(), run.edits.end(), c.name), run.edits.end())
        << "the file name field offers the proposed name; the edit fields hold:" << fields;
    if (c.button == IDCANCEL) {
      EXPECT_FALSE(run.chosen);
      continue;
    }
    ASSERT_TRUE(run.chosen);
    EXPECT_TRUE(run.chosen->is_absolute()) << run.chosen->string();
    EXPECT_EQ(run.chosen->filename().wstring(), platform::to_wide(c.name).value());
  }
}

TEST(Win32Shell, TheSaveDialogBelongsToTheWindowThatAskedForIt) {
  const auto window = main_window();
  ASSERT_TRUE(window);
  const DialogRun run = answer_save_dialog(*harness().app, "report.txt", IDCANCEL, window.get());
  ASSERT_TRUE(run.shown);
  EXPECT_EQ(run.owner, hwnd_of(*window));
  EXPECT_FALSE(run.chosen);
}

TEST(Win32Shell, TheLoopRunsTheSetUpStepAndEndsWithTheExitCode) {
  auto& h = harness();
  const int before = h.setup_runs.load();
  std::atomic<bool> ran{false};
  std::thread other([&] {
    h.app->run_on_main_thread([&] { ran = true; });
    h.app->exit(7);
  });
  const auto code = shell::run(*h.app);
  other.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE(ran);
  EXPECT_EQ(h.setup_runs.load(), before + 1);
}

// The second start: builds on the same scope and ends as the program does.
int hand_over_child(const std::string& scope) {
  shell::ShellConfig config;
  shell::win32::BuildOptions options;
  options.instance_scope = scope;
  auto built = shell::win32::build_with(
      varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor()), std::move(config),
      std::move(options));
  return built && built->handed_over ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == kChildFlag) return hand_over_child(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
