// The shipped executable's window start under Wine against the fake WebView2
// runtime (tests/fakes/webview2), registered as a per-user install in this
// test's own Wine prefix: the main window and its page host, the app served
// from the embedded assets, the bridge, capture and PDF export through the
// host's real WebView2 calls, the hand-over of a second start and the tray's
// quit. The fake records what the host did and plays the page's part.
#include <windows.h>
#include <wincodec.h>
#include <wincrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "gui/shell/webview2_runtime.h"
#include "platform/files.h"
#include "platform/running_programs.h"
#include "varnimoth/app_context/asset_serving.h"

namespace {

using nlohmann::json;
using namespace vdesk;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kOrigin[] = "https://varnimoth.localhost";
constexpr char kPage[] = "https://varnimoth.localhost/index.html";
constexpr wchar_t kRuntimeKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kRuntimeVersion[] = "120.0.2210.91";
// Wine under load: a process start can take many seconds.
constexpr seconds kStartLimit{120};
constexpr seconds kLimit{60};
// What a timer may come early by, against the clock that stamps the events.
constexpr milliseconds kTimerEarly{100};

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

Started start_desktop(const std::string& args = "") {
  const auto exe = fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("varnimoth-desktop.exe"));
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!args.empty()) command += L" " + fakes::from_utf8(args).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << fakes::utf8(exe) << ": " << GetLastError();
    return {};
  }
  CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

std::optional<DWORD> exit_code_within(HANDLE process, seconds limit) {
  if (WaitForSingleObject(process, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

// The top-level window of `pid` with the window class `cls` (and the title
// `title` when one is given).
HWND window_of(DWORD pid, const wchar_t* cls, const wchar_t* title = nullptr) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* title;
    HWND found;
  } search{pid, cls, title, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        wchar_t text[64] = {};
        GetWindowTextW(hwnd, text, 64);
        if (owner != s->pid || std::wstring_view(name) != s->cls) return TRUE;
        if (s->title && std::wstring_view(text) != s->title) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<std::string> from_base64(const std::string& text) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr))
    return std::nullopt;
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

// Width and height of an encoded image, through the system's codecs.
std::optional<std::pair<UINT, UINT>> image_size(const std::string& bytes) {
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  std::optional<std::pair<UINT, UINT>> out;
  UINT w = 0, h = 0;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr))
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                      static_cast<DWORD>(bytes.size()));
  if (SUCCEEDED(hr)) hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  if (SUCCEEDED(hr)) hr = frame->GetSize(&w, &h);
  if (SUCCEEDED(hr)) out = std::make_pair(w, h);
  for (IUnknown* p : {static_cast<IUnknown*>(frame), static_cast<IUnknown*>(decoder), static_cast<IUnknown*>(stream),
                      static_cast<IUnknown*>(factory)})
    if (p) p->Release();
  return out;
}

// The runtime as a per-user install: its folder is named by its version.
bool register_fake_runtime(const fs::path& folder = fakes::fakes_dir() / "webview2" / kRuntimeVersion) {
  EXPECT_TRUE(fs::exists(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"));
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const std::wstring value = fs::absolute(folder).wstring();
  const LSTATUS set = RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

// The time between two events by the runtime's clock, which stamped each as
// it was written: what the program waited, however late this reads them.
milliseconds between(const json& earlier, const json& later) {
  EXPECT_TRUE(earlier.contains("ms") && later.contains("ms")) << earlier.dump() << later.dump();
  return milliseconds(later.value("ms", std::int64_t{0}) - earlier.value("ms", std::int64_t{0}));
}

// The fake runtime's control folder, from the test's side.
class Runtime {
 public:
  explicit Runtime(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_ / "requests"); }
  const fs::path& dir() const { return dir_; }

  std::vector<json> events() const { return fakes::read_json_lines(dir_ / "events.jsonl"); }

  // The first event, from the `from`-th on, that `match` accepts, waiting for it.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, seconds limit = kLimit,
                               std::size_t from = 0) const {
    std::optional<json> found;
    fakes::eventually(
        [&] {
          const auto all = events();
          for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].is_object() && match(all[i])) {
              found = all[i];
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<json> wait_for(const std::string& event, int webview, seconds limit = kLimit) const {
    return wait_for([&](const json& e) { return e.value("event", "") == event && e.value("webview", -1) == webview; },
                    limit);
  }

  // The runtime's report of a failure of kind `kind` of `webview`'s processes,
  // from the `from`-th event on, waiting for it.
  std::optional<json> failure(int webview, int kind, std::size_t from) const {
    return wait_for(
        [&](const json& e) {
          return e.value("event", "") == "process_failed" && e.value("webview", -1) == webview &&
                 e.value("kind", -1) == kind;
        },
        kLimit, from);
  }

  // Hands the fake an ask and waits until it has been carried out.
  bool ask(const json& request) {
    const std::string name = std::to_string(1000 + ++asks_) + ".json";
    fakes::write_atomically(dir_ / "requests" / name, request.dump());
    const auto done =
        wait_for([&](const json& e) { return e.value("event", "") == "done" && e.value("request", "") == name; });
    if (!done) return false;
    EXPECT_FALSE(done->contains("error")) << done->dump();
    return true;
  }

  // A bridge call as the page's relay sends it, from a page at `source`;
  // the reply envelope the host posted back to that webview.
  std::optional<json> call(int webview, const std::string& source, const std::string& command, const json& args,
                           seconds limit = kLimit) {
    const int id = ++calls_;
    const json message = {{"id", id}, {"cmd", command}, {"args", args.dump()}};
    if (!ask({{"op", "message"}, {"webview", webview}, {"source", source}, {"message", message.dump()}}))
      return std::nullopt;
    std::optional<json> envelope;
    wait_for(
        [&](const json& e) {
          if (e.value("event", "") != "posted" || e.value("webview", -1) != webview) return false;
          const json posted = json::parse(e.value("message", ""), nullptr, false);
          if (!posted.is_object() || posted.value("__varnimothBridge", "") != "reply" || posted.value("id", -1) != id)
            return false;
          envelope = json::parse(posted.value("reply", ""), nullptr, false);
          return true;
        },
        limit);
    return envelope;
  }

  std::string body(const json& resource) const {
    return platform::read_file(dir_ / "bodies" / resource.value("body", ""), platform::kAnyFileSize).value_or("");
  }

 private:
  fs::path dir_;
  // The export's call waits on a thread of its own.
  std::atomic<int> asks_{0};
  std::atomic<int> calls_{0};
};

class FakeRuntime : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const auto root = fakes::scratch("webview2_e2e");
    runtime_ = new Runtime(root / "control");
    save_dir_ = new fs::path(root / "saved" / "pdf");
    fakes::set_env("VARNIMOTH_FAKE_WEBVIEW2_DIR", fakes::utf8(runtime_->dir()));
    fakes::set_env("VARNIMOTH_DESKTOP_HARNESS_SAVE_DIR", fakes::utf8(*save_dir_));
    fakes::set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt);
    // A hung page is loaded again after 3 s here, not 30 s; the hang's
    // reports come at the runtime's cadence relative to it (half of it).
    fakes::set_env("VARNIMOTH_DESKTOP_HARNESS_HANG_RELOAD_MS", "3000");
    // The captured view is 1600 pixels wide: twice the page's 800.
    ASSERT_FALSE(platform::write_file(runtime_->dir() / "config.json", json{{"capture", {1600, 1200}}}.dump()));

    ASSERT_TRUE(register_fake_runtime());

    // The installed connector, which the tray's quit stops.
    const auto local = fakes::from_utf8(fakes::env("LOCALAPPDATA").value_or("."));
    fakes::make_connector(local / "Varnimoth-prod", {{"commands", {{"daemon stop", {{"stdout", "stopped\n"}}}}}});

    desktop_ = start_desktop();
  }
  static void TearDownTestSuite() {
    // Whatever a failed test left running goes with the suite.
    if (desktop_.process) {
      if (WaitForSingleObject(desktop_.process, 0) != WAIT_OBJECT_0) TerminateProcess(desktop_.process, 1);
      CloseHandle(desktop_.process);
    }
    delete runtime_;
    delete save_dir_;
  }
  static Runtime& runtime() { return *runtime_; }
  static const fs::path& save_dir() { return *save_dir_; }
  static Started& desktop() { return desktop_; }

  // The page "main" has loaded: the host set up its webview and navigated.
  static bool main_loaded() {
    static const bool loaded = runtime().wait_for("navigation_completed", 0, kStartLimit).has_value();
    return loaded;
  }

 private:
  static inline Runtime* runtime_ = nullptr;
  static inline fs::path* save_dir_ = nullptr;
  static inline Started desktop_;
};

TEST_F(FakeRuntime, StartsTheInstalledRuntimeAndBuildsTheMainWindow) {
  const auto environment =
      runtime().wait_for([](const json& e) { return e.value("event", "") == "environment"; }, kStartLimit);
  ASSERT_TRUE(environment) << "the host never called the runtime's export";
  EXPECT_EQ((*environment)["check_running_instance"], true);
  EXPECT_EQ((*environment)["runtime_type"], 0);
  EXPECT_TRUE((*environment)["options"].get<bool>());
  EXPECT_NE((*environment)["user_data_folder"].get<std::string>(), "");
  // The runtime is asked for the first version with the interfaces used;
  // what is not set is absent, not empty.
  EXPECT_EQ((*environment)["target_compatible_browser_version"], std::string(shell::kWebView2TargetVersion));
  EXPECT_TRUE((*environment)["language"].is_null());
  EXPECT_TRUE((*environment)["additional_browser_arguments"].is_null());

  ASSERT_TRUE(main_loaded());
  const HWND main = window_of(desktop().pid, L"VarnimothShellWindow", L"岚梭工坊");
  ASSERT_TRUE(main) << "no window of the program has the product's name as its title";
  RECT client{};
  GetClientRect(main, &client);
  EXPECT_EQ(client.right - client.left, 1280);
  EXPECT_EQ(client.bottom - client.top, 800);
  EXPECT_TRUE(IsWindowVisible(main));

  const auto controller = runtime().wait_for("controller", 0);
  ASSERT_TRUE(controller);
  EXPECT_EQ((*controller)["parent_title"], "岚梭工坊");
  // The webview fills the client area and is shown.
  std::optional<json> bounds;
  for (const auto& e : runtime().events())
    if (e.value("event", "") == "bounds" && e.value("webview", -1) == 0) bounds = e["bounds"];
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, json::array({0, 0, 1280, 800}));
  const auto visible = runtime().wait_for("visible", 0);
  ASSERT_TRUE(visible);
  EXPECT_EQ((*visible)["visible"], true);
}

TEST_F(FakeRuntime, ServesTheAppFromTheEmbeddedAssets) {
  ASSERT_TRUE(main_loaded());
  const auto navigate = runtime().wait_for("navigate", 0);
  ASSERT_TRUE(navigate);
  EXPECT_EQ((*navigate)["uri"], kPage);

  const auto served = [&](const std::string& uri) {
    return runtime().wait_for(
        [&](const json& e) { return e.value("event", "") == "resource" && e.value("uri", "") == uri; });
  };
  const auto page = served(kPage);
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["intercepted"], true) << page->dump();
  EXPECT_EQ((*page)["status"], 200);
  // The page's policy goes with it, so no script of a document written into it runs.
  EXPECT_EQ((*page)["headers"], "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: " +
                                    std::string(varnimoth::app_context::kContentSecurityPolicy));
  const std::string html = runtime().body(*page);
  EXPECT_EQ(html.size(), (*page)["size"].get<std::size_t>());

  // The page's scripts, as a browser would ask for them next.
  std::vector<std::string> scripts;
  const std::regex src(R"re(<script[^>]*\ssrc="([^"]+)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), src), end; it != end; ++it) {
    std::string path = (*it)[1];
    scripts.push_back(path.starts_with("http") ? path
                                               : std::string(kOrigin) + (path.starts_with("/") ? "" : "/") + path);
  }
  ASSERT_FALSE(scripts.empty()) << html.substr(0, 400);
  const std::string unknown = std::string(kOrigin) + "/no/such/route";
  const std::string foreign = "https://example.com/lib.js";
  json uris = scripts;
  uris.push_back(unknown);
  uris.push_back(foreign);
  ASSERT_TRUE(runtime().ask({{"op", "request"}, {"webview", 0}, {"uris", uris}}));

  for (const auto& script : scripts) {
    const auto r = served(script);
    ASSERT_TRUE(r) << script;
    EXPECT_EQ((*r)["status"], 200) << script;
    EXPECT_TRUE((*r)["headers"].get<std::string>().starts_with("Content-Type: text/javascript") ||
                (*r)["headers"].get<std::string>().starts_with("Content-Type: application/javascript"))
        << (*r)["headers"];
    EXPECT_GT((*r)["size"].get<std::size_t>(), 0u) << script;
  }
  // A path that names no asset gets the web UI's entry page, which routes it.
  const auto r = served(unknown);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ(runtime().body(*r), html);
  // Another origin is not ours to answer.
  const auto f = served(foreign);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["intercepted"], false);
}

TEST_F(FakeRuntime, TheBridgeIsAddedBeforeTheDocumentIsCreated) {
  ASSERT_TRUE(main_loaded());
  const auto script = runtime().wait_for("document_script", 0);
  ASSERT_TRUE(script);
  const std::string text = (*script)["script"];
  EXPECT_NE(text.find("__VARNIMOTH__"), std::string::npos);
  EXPECT_NE(text.find("chrome.webview"), std::string::npos);
  EXPECT_NE(text.find("(\"main\")"), std::string::npos) << "the page learns its window's label";
  const auto created = runtime().wait_for("document_created", 0);
  ASSERT_TRUE(created);
  EXPECT_GE((*created)["scripts"].get<int>(), 1) << "the page's document came before its bridge";
}

TEST_F(FakeRuntime, AnswersCommandsFromItsOwnOriginOnly) {
  ASSERT_TRUE(main_loaded());
  const auto own = runtime().call(0, kPage, "desktop_settings", json::object());
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["ok"], true) << own->dump();
  EXPECT_TRUE((*own)["value"].is_object()) << own->dump();

  const auto other = runtime().call(0, "https://example.com/index.html", "desktop_settings", json::object());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["ok"], false);
  EXPECT_EQ((*other)["error"], "Command desktop_settings not allowed by ACL");
}

TEST_F(FakeRuntime, CapturesTheCroppedViewAsJpeg) {
  ASSERT_TRUE(main_loaded());
  // A 1600-pixel capture of an 800-pixel-wide page: s = 2.
  const json args = {{"rect", {{"x", 10.3}, {"y", 20}, {"w", 100.25}, {"h", 50}}},
                     {"viewportWidth", 800},
                     {"maxEdge", 4096},
                     {"quality", 80}};
  const auto reply = runtime().call(0, kPage, "capture_webview", args);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  const auto jpeg = from_base64((*reply)["bytes"].get<std::string>());
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 3u);
  EXPECT_EQ(jpeg->substr(0, 3), std::string("\xFF\xD8\xFF"));
  const auto size = image_size(*jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 201u);
  EXPECT_EQ(size->second, 100u);
}

TEST_F(FakeRuntime, ExportsThePdfThroughThePrintWindow) {
  ASSERT_TRUE(main_loaded());
  const std::size_t before = runtime().events().size();
  // The export waits for the print page; the page's part is played below.
  std::optional<json> reply;
  std::thread exporter([&] {
    reply = runtime().call(0, kPage, "print_export_html",
                           {{"html", "<p>Hello \"PDF\"</p>"}, {"fileName", "report:1.pdf"}}, kStartLimit);
  });
  const auto print = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "controller" && e.value("parent_title", "") == "打印导出"; },
      kLimit, before);
  if (!print) {
    exporter.join();
    FAIL() << "no print window got a webview";
  }
  const int webview = (*print)["webview"];
  const auto injected = runtime().wait_for(
      [&](const json& e) { return e.value("event", "") == "execute_script" && e.value("webview", -1) == webview; });
  ASSERT_TRUE(injected) << "the print page never got its script";
  const std::string script = (*injected)["script"];
  EXPECT_TRUE(script.starts_with("document.open();document.write(\"<p>Hello \\\"PDF\\\"</p>\")")) << script;
  EXPECT_NE(script.find("'print_ready'"), std::string::npos);

  // The written document is complete: the page calls print_ready.
  const auto ready =
      runtime().call(webview, kPage, "print_ready", {{"contentLength", 9}, {"fileName", "report:1.pdf"}});
  exporter.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["ok"], true) << ready->dump();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_TRUE((*reply)["value"].is_null());

  const auto printed = runtime().wait_for("print_to_pdf", webview);
  ASSERT_TRUE(printed);
  const json a4 =
      json::array({json::array({"pageWidth", 8.27}), json::array({"pageHeight", 11.69}),
                   json::array({"marginTop", 0.7874015748031497}), json::array({"marginBottom", 0.7874015748031497}),
                   json::array({"marginLeft", 0.7874015748031497}), json::array({"marginRight", 0.7874015748031497})});
  EXPECT_EQ((*printed)["settings"], a4);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(save_dir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fakes::from_utf8((*printed)["path"].get<std::string>()), files.front());
  EXPECT_EQ(files.front().filename().wstring().find(L':'), std::wstring::npos) << "the name is sanitized";
  EXPECT_TRUE(platform::read_file(files.front(), platform::kAnyFileSize).value_or("").starts_with("%PDF-"));
}

TEST_F(FakeRuntime, TheUserDataFolderIsTheApplicationsOwn) {
  const auto environment =
      runtime().wait_for([](const json& e) { return e.value("event", "") == "environment"; }, kStartLimit);
  ASSERT_TRUE(environment);
  // The runtime makes its own EBWebView folder inside it.
  const auto local = fakes::from_utf8(fakes::env("LOCALAPPDATA").value_or("."));
  EXPECT_EQ(fakes::from_utf8((*environment)["user_data_folder"].get<std::string>()),
            local / "com.varnimoth.desktop.prod");
}

TEST_F(FakeRuntime, ThePageFollowsItsWindowsMovesAndMinimising) {
  ASSERT_TRUE(main_loaded());
  const HWND main = window_of(desktop().pid, L"VarnimothShellWindow", L"岚梭工坊");
  ASSERT_TRUE(main);
  const auto seen_after = [&](std::size_t from, const std::function<bool(const json&)>& match) {
    return runtime()
        .wait_for([&](const json& e) { return e.value("webview", -1) == 0 && match(e); }, kLimit, from)
        .has_value();
  };

  // The engine places its popups from the window's place on the screen.
  RECT outer{};
  GetWindowRect(main, &outer);
  std::size_t from = runtime().events().size();
  SetWindowPos(main, nullptr, outer.left + 20, outer.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(seen_after(from, [](const json& e) { return e.value("event", "") == "position_changed"; }))
      << "the engine was not told that its window moved";

  // Minimised, the page is hidden, so the engine stops drawing it; restored, shown.
  from = runtime().events().size();
  ShowWindow(main, SW_MINIMIZE);
  EXPECT_TRUE(seen_after(from, [](const json& e) {
    return e.value("event", "") == "visible" && e["visible"] == false;
  })) << "the page stayed visible in a minimised window";
  from = runtime().events().size();
  ShowWindow(main, SW_RESTORE);
  EXPECT_TRUE(seen_after(from, [](const json& e) { return e.value("event", "") == "visible" && e["visible"] == true; }))
      << "the page stayed hidden after the window was restored";
  EXPECT_TRUE(fakes::eventually([&] { return !IsIconic(main); }, kLimit));
  SetWindowPos(main, nullptr, outer.left, outer.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TEST_F(FakeRuntime, TheMainWindowsMenuIsNotABrowsers) {
  ASSERT_TRUE(main_loaded());
  ASSERT_TRUE(runtime().wait_for([](const json& e) {
    return e.value("event", "") == "handler" && e.value("webview", -1) == 0 &&
           e.value("event_name", "") == "ContextMenuRequested";
  })) << "the host never asked to see the page's context menu";

  // The engine's menus as a right click offers them (this is a release build).
  constexpr int kSeparator = 3;
  const auto item = [](const char* name, int kind = 0) { return json{{"name", name}, {"kind", kind}}; };
  struct Case {
    const char* where;
    json offered;
    json shown;
  };
  const Case cases[] = {
      {"the page",
       {item("back"), item("forward"), item("reload"), item("separator", kSeparator), item("saveAs"), item("print")},
       {"saveAs", "print"}},
      {"a page still loading",
       {item("back"), item("forward"), item("stop"), item("separator", kSeparator), item("print"),
        item("separator", kSeparator), item("reload")},
       {"print"}},
      {"a text field",
       {item("emoji"), item("separator", kSeparator), item("undo"), item("redo"), item("separator", kSeparator),
        item("cut"), item("copy"), item("paste"), item("selectAll")},
       {"emoji", "separator", "undo", "redo", "separator", "cut", "copy", "paste", "selectAll"}},
      {"a selection", {item("copy"), item("separator", kSeparator), item("print")}, {"copy", "separator", "print"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::size_t from = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "context_menu"}, {"webview", 0}, {"items", c.offered}}));
    const auto menu = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "context_menu" && e.value("webview", -1) == 0; }, kLimit,
        from);
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)["shown"], c.shown);
  }
}

TEST_F(FakeRuntime, ASecondStartHandsOverAndEndsWithZero) {
  ASSERT_TRUE(main_loaded());
  const HWND main = window_of(desktop().pid, L"VarnimothShellWindow", L"岚梭工坊");
  ASSERT_TRUE(main);
  ShowWindow(main, SW_HIDE);
  ASSERT_TRUE(fakes::eventually([&] { return !IsWindowVisible(main); }, kLimit));
  const Started second = start_desktop();
  ASSERT_TRUE(second.process);
  const auto code = exit_code_within(second.process, kStartLimit);
  CloseHandle(second.process);
  ASSERT_TRUE(code) << "the second start did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(fakes::eventually([&] { return IsWindowVisible(main) != FALSE; }, kLimit))
      << "the running instance shows its window";
}

// The window's log, where the program writes what its pages met.
fs::path desktop_log() {
  return fakes::from_utf8(fakes::env("LOCALAPPDATA").value_or(".")) / "Varnimoth-prod" / "logs" / "desktop.log";
}
// `text` in the log, after its first `from` bytes.
bool logged(const std::string& text, seconds limit = kLimit, std::size_t from = 0) {
  return fakes::eventually(
      [&] {
        const std::string all = fakes::slurp(desktop_log());
        return all.size() > from && all.find(text, from) != std::string::npos;
      },
      limit);
}
std::size_t log_size() { return fakes::slurp(desktop_log()).size(); }

// The user's default browser for http and https: the fake one, which writes
// what it was given to the file returned, a line each.
fs::path register_fake_browser() {
  const auto opened = fakes::scratch("webview2_e2e/browser") / "opened.txt";
  const auto browser = fakes::fakes_dir() / "webview2" / "fake_browser.exe";
  EXPECT_TRUE(fs::exists(browser));
  for (const wchar_t* scheme : {L"http", L"https"}) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring command = L"\"" + fs::absolute(browser).wstring() + L"\" \"" + opened.wstring() + L"\" \"%1\"";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  return opened;
}

// What the runtime requires of its host, over the whole of a run: its
// objects referenced, released and called on their own thread only, and
// handlers that answer their own interface id.
void expect_runtime_rules_kept(const std::vector<json>& events) {
  for (const auto& e : events) {
    EXPECT_NE(e.value("event", ""), "wrong_thread") << "a WebView2 call from another thread: " << e.dump();
    EXPECT_NE(e.value("event", ""), "handler_iid") << "a handler without its own interface id: " << e.dump();
  }
}

TEST_F(FakeRuntime, TypingGoesToThePageAtStartAndAfterAHandOver) {
  ASSERT_TRUE(main_loaded());
  const auto at_start = runtime().wait_for("move_focus", 0);
  ASSERT_TRUE(at_start) << "the page of the visible main window never got the focus";
  EXPECT_EQ((*at_start)["reason"], 0) << "moved programmatically";

  const HWND main = window_of(desktop().pid, L"VarnimothShellWindow", L"岚梭工坊");
  ASSERT_TRUE(main);
  ShowWindow(main, SW_HIDE);
  ASSERT_TRUE(fakes::eventually([&] { return !IsWindowVisible(main); }, kLimit));
  const std::size_t before = runtime().events().size();
  const Started second = start_desktop();
  ASSERT_TRUE(second.process);
  const auto code = exit_code_within(second.process, kStartLimit);
  CloseHandle(second.process);
  ASSERT_EQ(code, std::optional<DWORD>(0));
  EXPECT_TRUE(runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "move_focus" && e.value("webview", -1) == 0; }, kLimit,
      before))
      << "the window shown for a second start does not take the typing into its page";
}

TEST_F(FakeRuntime, DevToolsFollowTheBuildTypeAndAreSetBeforeTheFirstPage) {
  ASSERT_TRUE(main_loaded());
#ifdef NDEBUG
  const bool expected = false;  // a release build, started without VARNIMOTH_DESKTOP_DEVTOOLS
#else
  const bool expected = true;
#endif
  std::optional<std::size_t> settings, navigate;
  const auto all = runtime().events();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("webview", -1) != 0) continue;
    if (all[i].value("event", "") == "settings" && !settings) {
      settings = i;
      EXPECT_EQ(all[i]["are_dev_tools_enabled"], expected) << all[i].dump();
    }
    if (all[i].value("event", "") == "navigate" && !navigate) navigate = i;
  }
  ASSERT_TRUE(settings) << "the host never set AreDevToolsEnabled";
  ASSERT_TRUE(navigate);
  EXPECT_LT(*settings, *navigate) << "the setting counts from the next navigation on";
}

TEST_F(FakeRuntime, NewWindowsGoToTheUsersBrowserOrAreRefused) {
  ASSERT_TRUE(main_loaded());
  const auto opened = register_fake_browser();
  const auto browsed = [&] { return fakes::slurp(opened); };

  // The link window (outside pages, no bridge) follows the same rules.
  const auto link = runtime().call(0, kPage, "open_webview", {{"url", "https://127.0.0.1:9/guide"}});
  ASSERT_TRUE(link);
  ASSERT_EQ((*link)["ok"], true) << link->dump();
  const auto link_view = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "controller" && e.value("parent_title", "") == "127.0.0.1"; });
  ASSERT_TRUE(link_view);
  const int link_id = (*link_view)["webview"];
  ASSERT_TRUE(runtime().wait_for("navigation_completed", link_id));

  struct Case {
    int webview;
    std::string uri;
    std::optional<std::string> browsed;  // what the browser gets; nullopt: refused
  };
  const Case cases[] = {
      {0, "https://127.0.0.1:9/docs?a=1&b=2", "https://127.0.0.1:9/docs?a=1&b=2"},
      {0, "http://127.0.0.1:9/plain", "http://127.0.0.1:9/plain"},
      {0, "file:///C:/windows/win.ini", std::nullopt},
      {0, "javascript:alert(1)", std::nullopt},
      {link_id, "https://127.0.0.1:9/from-the-guide", "https://127.0.0.1:9/from-the-guide"},
      {link_id, "ms-settings:privacy", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "new_window"}, {"webview", c.webview}, {"uri", c.uri}}));
    const auto result = runtime().wait_for(
        [&](const json& e) { return e.value("event", "") == "new_window" && e.value("uri", "") == c.uri; }, kLimit,
        before);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["handled"], true);
    EXPECT_EQ((*result)["new_window"], false);
    EXPECT_EQ((*result)["opener_receives"], "null");
    if (c.browsed) {
      EXPECT_TRUE(fakes::eventually([&] { return browsed().find(*c.browsed + "\n") != std::string::npos; }, kLimit))
          << "the default browser got: " << browsed();
    } else {
      EXPECT_TRUE(logged("link not opened: " + c.uri)) << fakes::slurp(desktop_log());
    }
  }
  // No webview was made for any of them: the only ones are the main page's
  // and the link window's, plus those the other tests made before.
  std::size_t controllers_after_link = 0;
  bool after = false;
  for (const auto& e : runtime().events()) {
    if (e.value("event", "") == "controller" && e.value("webview", -1) == link_id)
      after = true;
    else if (after && e.value("event", "") == "controller")
      ++controllers_after_link;
  }
  EXPECT_EQ(controllers_after_link, 0u) << "a webview was made for a new window";
  const std::string all = browsed();
  for (const char* refused : {"file:", "javascript:", "ms-settings:"})
    EXPECT_EQ(all.find(refused), std::string::npos) << all;
}

// The main window's top frame never leaves the program's origin: a dropped
// link or a link without a target goes to the browser by its rules, and the
// program's page stays, its bridge with it. An about: page is refused the
// same way: it would leave a white window without the bridge and no way back.
TEST_F(FakeRuntime, TheMainWindowStaysOnTheProgramsOwnPages) {
  ASSERT_TRUE(main_loaded());
  const auto opened = register_fake_browser();
  struct Case {
    std::string uri;
    bool browsed;  // else refused by the rules and logged
  };
  const Case cases[] = {
      {"https://127.0.0.1:9/dropped?a=1&b=2", true},
      {"http://127.0.0.1:9/followed", true},
      {"https://varnimoth.localhost.example.com/index.html", true},
      {"file:///C:/windows/win.ini", false},
      {"about:blank", false},
      {"about:srcdoc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "navigate_top"}, {"webview", 0}, {"uri", c.uri}}));
    const auto cancelled = runtime().wait_for(
        [&](const json& e) { return e.value("event", "") == "navigation_cancelled" && e.value("uri", "") == c.uri; },
        kLimit, before);
    ASSERT_TRUE(cancelled) << "the main window left the program's pages";
    EXPECT_EQ((*cancelled)["source"], kPage);
    if (c.browsed)
      EXPECT_TRUE(
          fakes::eventually([&] { return fakes::slurp(opened).find(c.uri + "\n") != std::string::npos; }, kLimit))
          << "the default browser got: " << fakes::slurp(opened);
    else
      EXPECT_TRUE(logged("link not opened: " + c.uri)) << fakes::slurp(desktop_log());
  }
  // The page that stayed answers, as it was, without being loaded again.
  const auto stayed = runtime().call(0, kPage, "desktop_settings", json::object());
  ASSERT_TRUE(stayed);
  EXPECT_EQ((*stayed)["ok"], true) << stayed->dump();
  for (const auto& e : runtime().events()) {
    if (e.value("event", "") == "document_created" && e.value("webview", -1) == 0) {
      EXPECT_TRUE(e.value("uri", "").starts_with(std::string(kOrigin) + "/")) << e.dump();
    }
  }
  // The program's own addresses go on as before.
  const std::string own = kPage;
  const std::size_t before = runtime().events().size();
  ASSERT_TRUE(runtime().ask({{"op", "navigate_top"}, {"webview", 0}, {"uri", own}}));
  EXPECT_TRUE(runtime().wait_for(
      [&](const json& e) { return e.value("event", "") == "navigation_completed" && e.value("uri", "") == own; },
      kLimit, before));
  // The bridge acts in the program's pages only, and they still reach it.
  for (const auto& e : runtime().events()) {
    if (e.value("event", "") == "document_script" && e.value("webview", -1) == 0) {
      EXPECT_TRUE(e.value("script", "").starts_with("if (window.location.origin === \"" + std::string(kOrigin) + "\")"))
          << e.value("script", "").substr(0, 200);
    }
  }
  const auto reply = runtime().call(0, own, "desktop_settings", json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
}

// Last before the quit: the main page's browser is made anew here.
TEST_F(FakeRuntime, APageOrBrowserThatEndsIsLoadedAgainAndStillAnswers) {
  ASSERT_TRUE(main_loaded());
  const auto answered = [&](int webview) {
    const auto reply = runtime().call(webview, kPage, "desktop_settings", json::object());
    return reply && (*reply)["ok"] == true;
  };
  const auto reloads_since = [&](std::size_t from) {
    std::size_t n = 0;
    const auto all = runtime().events();
    for (std::size_t i = from; i < all.size(); ++i)
      n += all[i].value("event", "") == "reload" && all[i].value("webview", -1) == 0;
    return n;
  };

  // The render process ended: the same webview loads its page again after a second.
  {
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 1}}));
    const auto reload = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "reload" && e.value("webview", -1) == 0; }, kLimit, before);
    ASSERT_TRUE(reload) << "the page was not loaded again";
    EXPECT_TRUE(runtime().wait_for(
        [](const json& e) {
          return e.value("event", "") == "navigation_completed" && e.value("webview", -1) == 0 &&
                 e.value("uri", "") == kPage;
        },
        kLimit, before));
    EXPECT_TRUE(logged("WebView2 render process exited (the window main)"));
    EXPECT_TRUE(answered(0));
  }

  // It stops answering. The runtime says so every 15 s or so while the user
  // gives input (here every 1.5 s, against the program's 3 s for 30 s): the
  // page is asked for an answer, loaded again once it has hung that long,
  // and only its answer ends the hang.
  {
    const std::size_t before = runtime().events().size();
    const std::size_t log_before = log_size();
    ASSERT_TRUE(runtime().ask({{"op", "hang"}, {"webview", 0}, {"every_ms", 1500}}));
    const auto first_report = runtime().failure(0, 2, before);
    ASSERT_TRUE(first_report);
    EXPECT_TRUE(
        logged("WebView2 render process stopped answering (the window main): the page is loaded again if it "
               "still hangs after 3 s",
               kLimit, log_before));
    EXPECT_TRUE(runtime().wait_for(
        [](const json& e) {
          return e.value("event", "") == "execute_script" && e.value("webview", -1) == 0 && e.value("held", false);
        },
        kLimit, before))
        << "the hung page was not asked for an answer";
    const auto reload = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "reload" && e.value("webview", -1) == 0; }, kLimit, before);
    ASSERT_TRUE(reload) << "a hung page was never loaded again";
    EXPECT_EQ((*reload)["hung"], true);
    EXPECT_TRUE(
        logged("WebView2 render process still not answering after 3 s (the window main): loading the page again",
               kLimit, log_before))
        << fakes::slurp(desktop_log()).substr(log_before);
    // By the runtime's clock: once the page had hung for the harness's 3 s,
    // and long before the runtime's own 30 s would have passed.
    EXPECT_GE(between(*first_report, *reload), seconds(3)) << "loaded again before it had hung that long";
    EXPECT_LT(between(*first_report, *reload), seconds(30)) << "not at the harness's cadence";
    // The reload did not take: reports go on, without a second reload and
    // without the hang being taken as over.
    const auto reports = [&] {
      std::size_t n = 0;
      const auto all = runtime().events();
      for (std::size_t i = before; i < all.size(); ++i)
        n += all[i].value("event", "") == "process_failed" && all[i].value("kind", -1) == 2;
      return n;
    };
    const std::size_t at_reload = reports();
    EXPECT_TRUE(fakes::eventually([&] { return reports() >= at_reload + 3; }, kLimit));
    EXPECT_EQ(reloads_since(before), 1u) << "a hung page was loaded again more than once";
    EXPECT_FALSE(logged("WebView2 render process answers again", seconds(0), log_before))
        << fakes::slurp(desktop_log()).substr(log_before);
    // It answers the question it was asked, with no message of its own.
    ASSERT_TRUE(runtime().ask({{"op", "answer"}, {"webview", 0}}));
    EXPECT_TRUE(logged("WebView2 render process answers again (the window main) after ", kLimit, log_before));
    EXPECT_TRUE(answered(0));
    EXPECT_EQ(reloads_since(before), 1u);
  }

  // A hang that a reload ends: the question asked of the old document fails
  // with it, and the new document's completed navigation is the page's
  // answer. A later hang is a new one: said, asked and watched again.
  {
    const std::size_t before = runtime().events().size();
    const std::size_t log_before = log_size();
    const std::string stopped = "WebView2 render process stopped answering (the window main)";
    const std::string again = "WebView2 render process answers again (the window main) after ";
    // One report each: the next would come long after this test.
    ASSERT_TRUE(runtime().ask({{"op", "hang"}, {"webview", 0}, {"every_ms", 600000}}));
    ASSERT_TRUE(logged(stopped, kLimit, log_before));
    ASSERT_TRUE(runtime().wait_for(
        [](const json& e) {
          return e.value("event", "") == "execute_script" && e.value("webview", -1) == 0 && e.value("held", false);
        },
        kLimit, before))
        << "the hung page was not asked for an answer";
    ASSERT_TRUE(runtime().ask({{"op", "answer"}, {"webview", 0}, {"reloaded", true}}));
    ASSERT_TRUE(runtime().wait_for("navigation_completed", 0));
    EXPECT_TRUE(logged(again, kLimit, log_before))
        << "the page came back and the hang went on: " << fakes::slurp(desktop_log()).substr(log_before);
    const std::size_t log_later = log_size();
    ASSERT_TRUE(runtime().ask({{"op", "hang"}, {"webview", 0}, {"every_ms", 600000}}));
    EXPECT_TRUE(logged(stopped, kLimit, log_later)) << "a later hang went unseen";
    ASSERT_TRUE(runtime().ask({{"op", "answer"}, {"webview", 0}}));
    EXPECT_TRUE(logged(again, kLimit, log_later));
    EXPECT_TRUE(answered(0));
  }

  // The page shows another of the program's addresses when its browser ends.
  const std::string last = std::string(kOrigin) + "/tasks";
  {
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "navigate_top"}, {"webview", 0}, {"uri", last}}));
    ASSERT_TRUE(runtime().wait_for(
        [&](const json& e) {
          return e.value("event", "") == "navigation_completed" && e.value("webview", -1) == 0 &&
                 e.value("uri", "") == last;
        },
        kLimit, before));
  }

  // The browser process ended while a command from its page was running:
  // the reply, which has no page left to go to, is logged with its command.
  // Then a new environment and controller, showing the address shown last,
  // made after the runtime's callback has returned and after a wait.
  const std::size_t before = runtime().events().size();
  const json message = {{"id", 9001}, {"cmd", "desktop_settings"}, {"args", "{}"}};
  // A command name of the page's own making is logged escaped.
  const json forged = {{"id", 9002}, {"cmd", "x\nforged line\u202e"}, {"args", "{}"}};
  ASSERT_TRUE(runtime().ask({{"op", "batch"},
                             {"asks",
                              {{{"op", "message"}, {"webview", 0}, {"source", kPage}, {"message", message.dump()}},
                               {{"op", "message"}, {"webview", 0}, {"source", kPage}, {"message", forged.dump()}},
                               {{"op", "process_failed"}, {"webview", 0}, {"kind", 0}}}}}));
  const auto exited = runtime().failure(0, 0, before);
  ASSERT_TRUE(exited);
  const auto closed = runtime().wait_for("closed", 0);
  ASSERT_TRUE(closed) << "the dead browser's controller was not closed";
  EXPECT_EQ((*closed)["in_dispatch"], false) << "closed from inside the runtime's callback";
  EXPECT_EQ((*closed)["after_browser_exit"], true);
  const auto environment =
      runtime().wait_for([](const json& e) { return e.value("event", "") == "environment"; }, kLimit, before);
  ASSERT_TRUE(environment) << "no new environment";
  EXPECT_GE(between(*exited, *environment), milliseconds(1000) - kTimerEarly)
      << "the browser was made again without a wait";
  const auto made = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "controller" && e.value("parent_title", "") == "岚梭工坊"; },
      kLimit, before);
  ASSERT_TRUE(made) << "no new controller for the main window";
  const int again = (*made)["webview"];
  const auto navigated = runtime().wait_for("navigate", again);
  ASSERT_TRUE(navigated);
  EXPECT_EQ((*navigated)["uri"], last) << "the browser made anew went back to the window's first address";
  ASSERT_TRUE(runtime().wait_for("navigation_completed", again));
  EXPECT_TRUE(logged("WebView2 browser process exited (the window main): making the browser again for " + last));
  EXPECT_TRUE(logged("the reply to desktop_settings was not sent: ")) << fakes::slurp(desktop_log());
  EXPECT_TRUE(logged("the reply to x\\nforged line\\u202e was not sent: ")) << fakes::slurp(desktop_log());
  EXPECT_TRUE(answered(again)) << "the page made anew does not reach the program's commands";
}

TEST_F(FakeRuntime, TheTraysQuitEndsTheProcessWithZero) {
  ASSERT_TRUE(main_loaded());
  const HWND host = window_of(desktop().pid, L"VarnimothShellHost");
  ASSERT_TRUE(host);
  // The menu's second item, "停止服务并退出", as the tray's menu sends it.
  PostMessageW(host, WM_COMMAND, MAKEWPARAM(1001, 0), 0);
  const auto code = exit_code_within(desktop().process, kLimit);
  ASSERT_TRUE(code) << "the program kept running after the tray's quit";
  EXPECT_EQ(*code, 0u);
  // The main window's browser of the moment (made anew by the tests above);
  // the program has ended, so its record is whole.
  const auto all = runtime().events();
  std::optional<int> current;
  for (const auto& e : all)
    if (e.value("event", "") == "controller" && e.value("parent_title", "") == "岚梭工坊") current = e["webview"];
  ASSERT_TRUE(current);
  bool closed = false;
  for (const auto& e : all) closed = closed || (e.value("event", "") == "closed" && e.value("webview", -1) == *current);
  EXPECT_TRUE(closed) << "the main window's browser was not closed on the way out";

  // Over the whole run, as the runtime requires.
  expect_runtime_rules_kept(runtime().events());
}

// After the quit above: a start of its own, which would otherwise hand over.
TEST_F(FakeRuntime, AFixedVersionRuntimeNamedByTheVariableComesFirst) {
  ASSERT_EQ(WaitForSingleObject(desktop().process, 0), WAIT_OBJECT_0) << "the first start still runs";
  // A fixed-version runtime's folder, named as its download names it; the
  // registered runtime stays registered.
  const auto folder = fakes::scratch("webview2_e2e_fixed") / "Microsoft.WebView2.FixedVersionRuntime.x64";
  fs::create_directories(folder / "EBWebView" / "x64");
  fs::copy_file(fakes::fakes_dir() / "webview2" / kRuntimeVersion / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", fs::copy_options::overwrite_existing);
  fakes::set_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fakes::utf8(folder));
  const std::size_t from = runtime().events().size();
  const Started fixed = start_desktop();
  fakes::set_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
  ASSERT_TRUE(fixed.process);
  const auto environment =
      runtime().wait_for([](const json& e) { return e.value("event", "") == "environment"; }, kStartLimit, from);
  if (environment) {
    EXPECT_EQ((*environment)["runtime_type"], 1) << "not started as a fixed-version runtime";
  } else {
    ADD_FAILURE() << "the fixed-version runtime was never called";
  }
  // Its library, not the registered one, is the one loaded, and the page comes.
  if (environment) {
    EXPECT_TRUE(fs::equivalent(fakes::from_utf8((*environment)["library"].get<std::string>()),
                               folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll"))
        << (*environment)["library"];
    EXPECT_TRUE(
        runtime().wait_for([](const json& e) { return e.value("event", "") == "navigation_completed"; }, kLimit, from));
  }
  const HWND host = window_of(fixed.pid, L"VarnimothShellHost");
  if (host) PostMessageW(host, WM_COMMAND, MAKEWPARAM(1001, 0), 0);
  if (!host || !exit_code_within(fixed.process, kLimit)) TerminateProcess(fixed.process, 1);
  CloseHandle(fixed.process);
}

// The box of a main window whose page was given up, in the user's words.
const std::string kGivenUpBox =
    "Microsoft Edge WebView2 运行时反复意外退出，窗口无法继续显示。\n请重新启动程序；如问题仍然存在，请从 "
    "https://developer.microsoft.com/microsoft-edge/webview2/ 重新下载并安装 Evergreen 版运行时。\n详细信息见日志 "
    "desktop.log。";

// Starts of their own, each with its own fake runtime folder and settings,
// after the shared instance above has quit (one instance per user at a time).
class OwnStart : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(register_fake_runtime());
  }
  void TearDown() override { stop(); }
  void stop() {
    if (started_.process) {
      if (WaitForSingleObject(started_.process, 0) != WAIT_OBJECT_0) TerminateProcess(started_.process, 1);
      CloseHandle(started_.process);
    }
    started_ = {};
  }

  // The program with `config` for its runtime and the variables `env`; its
  // message boxes and standard error go to files of the start's own.
  void start(const std::string& name, const json& config,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const auto root = fakes::scratch("webview2_e2e/" + name);
    runtime_ = std::make_unique<Runtime>(root / "control");
    boxes_ = root / "boxes.jsonl";
    errors_ = root / "stderr.txt";
    ASSERT_FALSE(platform::write_file(runtime_->dir() / "config.json", config.dump()));
    std::vector<std::unique_ptr<fakes::ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<fakes::ScopedEnv>("VARNIMOTH_FAKE_WEBVIEW2_DIR", fakes::utf8(runtime_->dir())));
    scoped.push_back(std::make_unique<fakes::ScopedEnv>("VARNIMOTH_DESKTOP_HARNESS_MESSAGE_FILE", fakes::utf8(boxes_)));
    for (const auto& [variable, value] : env) scoped.push_back(std::make_unique<fakes::ScopedEnv>(variable, value));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE err = CreateFileW(errors_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    const auto exe = fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("varnimoth-desktop.exe"));
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err;
    si.hStdOutput = err;
    PROCESS_INFORMATION pi{};
    const BOOL made =
        CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(err);
    ASSERT_TRUE(made) << "cannot start " << fakes::utf8(exe) << ": " << GetLastError();
    CloseHandle(pi.hThread);
    started_ = {pi.hProcess, pi.dwProcessId};
  }
  // A start whose navigations wait for the test (config "hold_navigations"),
  // its main page let through.
  void start_holding_navigations(const std::string& name) {
    start(name, {{"hold_navigations", true}});
    ASSERT_TRUE(runtime().wait_for("navigation_held", 0, kStartLimit));
    ASSERT_TRUE(runtime().ask({{"op", "finish_navigation"}, {"webview", 0}}));
    ASSERT_TRUE(runtime().wait_for("navigation_completed", 0));
  }
  // The link window's browser made from the `from`-th event on.
  std::optional<int> link_browser(std::size_t from) {
    const auto made = runtime().wait_for(
        [](const json& e) {
          return e.value("event", "") == "controller" && e.value("parent_title", "") == "127.0.0.1";
        },
        kLimit, from);
    if (!made) return std::nullopt;
    return (*made)["webview"].get<int>();
  }
  Runtime& runtime() { return *runtime_; }
  const Started& started() const { return started_; }
  std::vector<json> boxes() const { return fakes::read_json_lines(boxes_); }
  std::string errors() const { return fakes::slurp(errors_); }

 private:
  std::unique_ptr<Runtime> runtime_;
  fs::path boxes_;
  fs::path errors_;
  Started started_;
};

TEST_F(OwnStart, AFailedEnvironmentOrControllerIsToldWhereTheUserLooksAndEndsWith101) {
  struct Case {
    const char* key;
    std::uint32_t hr;
    const char* says;
  };
  const Case cases[] = {
      // Refused before the window is up: the set-up step fails.
      {"refuse_environment", 0x80070005u, "the set-up step failed: CreateCoreWebView2EnvironmentWithOptions failed: "},
      // Failed after the window is up: it does not stay blank.
      {"fail_environment", 0x80070002u,
       "the main window's page failed: CreateCoreWebView2EnvironmentWithOptions failed: "},
      {"fail_controller", 0x80004005u, "the main window's page failed: CreateCoreWebView2Controller failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    start(c.key, {{c.key, static_cast<std::int32_t>(c.hr)}});
    const auto code = exit_code_within(started().process, kStartLimit);
    ASSERT_TRUE(code) << "the start that failed kept running";
    EXPECT_EQ(*code, 101u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%08X)", static_cast<unsigned>(c.hr));

    // One box, titled with the product's display name.
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u) << errors();
    EXPECT_EQ(shown[0]["title"], "岚梭工坊");
    const std::string text = shown[0].value("text", "");
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find(hex), std::string::npos) << text;
    // The same text on standard error and in the window's log.
    EXPECT_NE(errors().find(text + "\n"), std::string::npos) << errors();
    EXPECT_TRUE(logged(text, seconds(1))) << fakes::slurp(desktop_log());
    stop();
  }
}

// A browser that ends at every start (a broken profile, an injected
// library) is made again three times, each after a longer wait, and then
// given up as a start that fails is: the same box, log line and exit code.
// The runtime here keeps no reference of its own to the handler it calls.
TEST_F(OwnStart, ABrowserThatKeepsEndingIsMadeAgainThriceWithGrowingWaitsThenGivenUp) {
  start("restarts", {{"drop_handlers_in_dispatch", true}});
  int webview = 0;
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_TRUE(runtime().wait_for("navigation_completed", webview, kStartLimit));
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", webview}, {"kind", 0}}));
    const auto exited = runtime().failure(webview, 0, before);
    ASSERT_TRUE(exited);
    const auto made = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "controller" && e.value("parent_title", "") == "岚梭工坊"; },
        kLimit, before);
    ASSERT_TRUE(made) << "the browser was not made again";
    // 1 s, 2 s, 4 s.
    EXPECT_GE(between(*exited, *made), milliseconds(1000 << restart) - kTimerEarly);
    webview = (*made)["webview"];
  }
  ASSERT_TRUE(runtime().wait_for("navigation_completed", webview));
  ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", webview}, {"kind", 0}}));
  const auto code = exit_code_within(started().process, kLimit);
  ASSERT_TRUE(code) << "the browser is made again for ever";
  EXPECT_EQ(*code, 101u);

  // The box in the user's words; standard error and the log keep the line.
  const std::string text =
      "Varnimoth desktop: the main window's page failed: the WebView2 browser process exited 4 times within 5 minutes";
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u) << errors();
  EXPECT_EQ(shown[0]["title"], "岚梭工坊");
  EXPECT_EQ(shown[0]["text"], kGivenUpBox);
  EXPECT_NE(errors().find(text + "\n"), std::string::npos) << errors();
  EXPECT_TRUE(logged(text, seconds(1))) << fakes::slurp(desktop_log());
  expect_runtime_rules_kept(runtime().events());
  std::size_t environments = 0;
  for (const auto& e : runtime().events()) {
    environments += e.value("event", "") == "environment";
    EXPECT_NE(e.value("event", ""), "handler_freed_in_dispatch") << "the host relied on the runtime's reference";
    if (e.value("event", "") == "closed") {
      EXPECT_EQ(e["in_dispatch"], false) << e.dump();
    }
  }
  EXPECT_EQ(environments, 4u) << "the first browser and three made again";
}

// A renderer that ends at every load is loaded again three times, each
// after a longer wait, and then given up as a browser that keeps ending is.
// The runtime's other processes (a frame's renderer, a utility, the GPU...)
// are its own to bring back: their ends are logged, and neither reload the
// page nor count against its bound.
TEST_F(OwnStart, ARendererThatKeepsEndingIsLoadedAgainThriceThenGivenUp) {
  start("renderer", json::object());
  ASSERT_TRUE(runtime().wait_for("navigation_completed", 0, kStartLimit));
  {
    const std::size_t log_before = log_size();
    json others = json::array();
    for (int kind = 3; kind <= 9; ++kind) others.push_back({{"op", "process_failed"}, {"webview", 0}, {"kind", kind}});
    ASSERT_TRUE(runtime().ask({{"op", "batch"}, {"asks", others}}));
    const auto line = [](int kind) {
      std::string text = "WebView2 process failure of kind ";
      text += std::to_string(kind);
      return text + " (the window main): the page goes on";
    };
    // Handled in the order reported: the last one's line comes last.
    EXPECT_TRUE(logged(line(9), kLimit, log_before)) << fakes::slurp(desktop_log()).substr(log_before);
    for (int kind = 3; kind < 9; ++kind) EXPECT_TRUE(logged(line(kind), seconds(0), log_before)) << kind;
  }
  for (int reload = 0; reload < 3; ++reload) {
    SCOPED_TRACE(reload);
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 1}}));
    const auto exited = runtime().failure(0, 1, before);
    ASSERT_TRUE(exited);
    const auto reloaded = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "reload" && e.value("webview", -1) == 0; }, kLimit, before);
    ASSERT_TRUE(reloaded) << "the page was not loaded again";
    EXPECT_GE(between(*exited, *reloaded), milliseconds(1000 << reload) - kTimerEarly);
    ASSERT_TRUE(runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "navigation_completed" && e.value("webview", -1) == 0; },
        kLimit, before));
  }
  ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 1}}));
  const auto code = exit_code_within(started().process, kLimit);
  ASSERT_TRUE(code) << "the page is loaded again for ever";
  EXPECT_EQ(*code, 101u);
  const std::string text =
      "Varnimoth desktop: the main window's page failed: the WebView2 render process exited 4 times within 5 minutes";
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u) << errors();
  EXPECT_EQ(shown[0]["text"], kGivenUpBox);
  EXPECT_NE(errors().find(text + "\n"), std::string::npos) << errors();
  EXPECT_TRUE(logged(text, seconds(1))) << fakes::slurp(desktop_log());
  expect_runtime_rules_kept(runtime().events());
}

// A browser made again after its predecessor ended, whose environment or
// controller cannot be made once, is tried again after a wait: the page
// comes back and the program goes on.
TEST_F(OwnStart, ABrowserWhoseRemakingFailsOnceIsMadeAgainWithTheAttemptsLeft) {
  for (const char* creation : {"environment", "controller"}) {
    SCOPED_TRACE(creation);
    start(std::string("remake_") + creation,
          {{"fail_once", {{"creation", creation}, {"at", 2}, {"hr", static_cast<std::int32_t>(0x80004005u)}}}});
    ASSERT_TRUE(runtime().wait_for("navigation_completed", 0, kStartLimit));
    ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 0}}));
    const auto failed =
        runtime().wait_for([&](const json& e) { return e.value("event", "") == std::string(creation) + "_failed"; });
    ASSERT_TRUE(failed) << "the fake failed no creation";
    const auto made = runtime().wait_for(
        [](const json& e) { return e.value("event", "") == "navigation_completed" && e.value("webview", -1) > 0; });
    ASSERT_TRUE(made) << errors();
    EXPECT_TRUE(logged("making the WebView2 browser again failed (the window main): CreateCoreWebView2", seconds(1)))
        << fakes::slurp(desktop_log());
    EXPECT_EQ(WaitForSingleObject(started().process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended";
    EXPECT_TRUE(boxes().empty()) << errors();
    // The page made anew reaches the program's commands.
    const auto settings = runtime().call((*made)["webview"].get<int>(), kPage, "desktop_settings", json::object());
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["ok"], true);
    expect_runtime_rules_kept(runtime().events());
    stop();
  }
}

// A browser whose every making again fails is tried again after growing
// waits, with the attempts its predecessor's end left, and then given up as
// a browser that keeps ending is, not tried for ever.
TEST_F(OwnStart, ABrowserWhoseRemakingKeepsFailingIsGivenUpAfterTheAttemptsLeft) {
  start("remake_fails",
        {{"fail_from", {{"creation", "environment"}, {"at", 2}, {"hr", static_cast<std::int32_t>(0x80004005u)}}}});
  ASSERT_TRUE(runtime().wait_for("navigation_completed", 0, kStartLimit));
  ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 0}}));
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& e : runtime().events()) n += e.value("event", "") == "environment_failed";
    return n;
  };
  // Tried after 1 s, then 2 s and 4 s after each failure: the gaps grow.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(fakes::eventually([&] { return failures() >= attempt; }, kLimit)) << "the browser was not tried again";
  }
  std::vector<json> failed;
  for (const auto& e : runtime().events())
    if (e.value("event", "") == "environment_failed") failed.push_back(e);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_GE(between(failed[0], failed[1]), milliseconds(2000) - kTimerEarly) << "the second wait did not grow";
  EXPECT_GE(between(failed[1], failed[2]), milliseconds(4000) - kTimerEarly) << "the third wait did not grow";
  const auto code = exit_code_within(started().process, kLimit);
  ASSERT_TRUE(code) << "the browser is tried again for ever";
  EXPECT_EQ(*code, 101u);
  EXPECT_EQ(failures(), 3u) << "three attempts after the browser's end";

  const std::string text =
      "Varnimoth desktop: the main window's page failed: the WebView2 browser could not be made again (3 attempts "
      "within 5 minutes): CreateCoreWebView2EnvironmentWithOptions failed: ";
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u) << errors();
  EXPECT_EQ(shown[0]["text"], kGivenUpBox);
  EXPECT_NE(errors().find(text), std::string::npos) << errors();
  EXPECT_TRUE(logged(text, seconds(1))) << fakes::slurp(desktop_log());
  EXPECT_TRUE(
      logged("making the WebView2 browser again failed (the window main): CreateCoreWebView2EnvironmentWith"
             "Options failed: ",
             seconds(1)))
      << fakes::slurp(desktop_log());
  expect_runtime_rules_kept(runtime().events());
}

// The shipped program, without the harness's variable that the other tests
// set: a hung page is given the runtime's own time before it is loaded
// again, said when the hang starts (not waited for here). Its browser's end
// is no answer: the question the hung page was asked fails with it.
TEST_F(OwnStart, AHungPageIsGivenTheRuntimesOwnTimeAndOnlyItsAnswerEndsTheHang) {
  {
    const fakes::ScopedEnv unset("VARNIMOTH_DESKTOP_HARNESS_HANG_RELOAD_MS", std::nullopt);
    start("hang_cadence", json::object());
  }
  ASSERT_TRUE(runtime().wait_for("navigation_completed", 0, kStartLimit));
  const std::size_t log_before = log_size();
  // One report only: the next would come long after this test.
  ASSERT_TRUE(runtime().ask({{"op", "hang"}, {"webview", 0}, {"every_ms", 600000}}));
  const std::string said =
      "WebView2 render process stopped answering (the window main): the page is loaded again if it still hangs after ";
  ASSERT_TRUE(logged(said, kLimit, log_before)) << fakes::slurp(desktop_log()).substr(log_before);
  const std::string since = fakes::slurp(desktop_log()).substr(log_before);
  const std::size_t wait = since.find(said) + said.size();
  EXPECT_EQ(since.substr(wait, since.find_first_of("\r\n", wait) - wait), "30 s");
  ASSERT_TRUE(runtime().wait_for([](const json& e) {
    return e.value("event", "") == "execute_script" && e.value("held", false);
  })) << "the hung page was not asked for an answer";

  const std::size_t before = runtime().events().size();
  ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", 0}, {"kind", 0}}));
  const auto made = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "navigation_completed" && e.value("webview", -1) > 0; },
      kLimit, before);
  ASSERT_TRUE(made) << "the browser was not made again";
  EXPECT_FALSE(logged("WebView2 render process answers again", seconds(0), log_before))
      << fakes::slurp(desktop_log()).substr(log_before);
  EXPECT_EQ(WaitForSingleObject(started().process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended";
}

// A registered runtime whose library does not load: the start fails and
// says so in the user's words; standard error and the log keep the line.
TEST_F(OwnStart, ARegisteredRuntimeThatDoesNotLoadIsToldInTheUsersWords) {
  // Not the start's own scratch folder, which its start empties.
  const auto folder = fakes::scratch("webview2_e2e/unloadable_runtime") / kRuntimeVersion;
  fs::create_directories(folder / "EBWebView" / "x64");
  ASSERT_FALSE(platform::write_file(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", "not a library"));
  ASSERT_TRUE(register_fake_runtime(folder));
  start("broken_runtime", json::object());
  const auto code = exit_code_within(started().process, kStartLimit);
  ASSERT_TRUE(register_fake_runtime());
  ASSERT_TRUE(code) << "the start that failed kept running";
  EXPECT_EQ(*code, 101u);
  const std::string line = "error while building Varnimoth desktop: the WebView2 runtime " +
                           std::string(kRuntimeVersion) + " could not be loaded: ";
  EXPECT_NE(errors().find(line), std::string::npos) << errors();
  EXPECT_TRUE(logged(line, seconds(1))) << fakes::slurp(desktop_log());
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u) << errors();
  EXPECT_EQ(shown[0]["title"], "岚梭工坊");
  EXPECT_EQ(shown[0]["text"],
            "已安装的 Microsoft Edge WebView2 运行时无法加载，窗口无法打开。\n请从 "
            "https://developer.microsoft.com/microsoft-edge/webview2/ 重新下载并安装 Evergreen 版运行时后再启动。\n"
            "详细信息见日志 desktop.log。");
}

// Work that waits for a page whose browser is given up is failed with the
// reason, not kept; a window other than the main one goes on without its page.
TEST_F(OwnStart, WorkWaitingForAPageThatIsGivenUpIsFailedWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(start_holding_navigations("given_up"));
  // The link window, whose first page stays loading: a second address waits for it.
  const auto first = runtime().call(0, kPage, "open_webview", {{"url", "https://127.0.0.1:9/first"}});
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["ok"], true) << first->dump();
  auto webview = link_browser(0);
  ASSERT_TRUE(webview);
  ASSERT_TRUE(runtime().wait_for("navigation_held", *webview));
  const auto second = runtime().call(0, kPage, "open_webview", {{"url", "https://127.0.0.1:9/second"}});
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)["ok"], true) << second->dump();

  // Its browser ends at every start: made again three times, then given up.
  for (int exit = 0; exit < 4; ++exit) {
    SCOPED_TRACE(exit);
    const std::size_t before = runtime().events().size();
    ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", *webview}, {"kind", 0}}));
    if (exit == 3) break;
    webview = link_browser(before);
    ASSERT_TRUE(webview) << "the link window's browser was not made again";
  }
  const std::string why = "the WebView2 browser process exited 4 times within 5 minutes";
  EXPECT_TRUE(
      logged("dropped work that waited for the page of the window link: the webview could not be created: " + why))
      << fakes::slurp(desktop_log());
  EXPECT_TRUE(logged("the page of the window link failed: " + why));
  // The program goes on: its main page still answers.
  const auto settings = runtime().call(0, kPage, "desktop_settings", json::object());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["ok"], true);
  EXPECT_EQ(WaitForSingleObject(started().process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(OwnStart, WorkAskedForWhileAWindowStartsWaitsForItsFirstPage) {
  start("held", {{"hold_navigations", true}}, {{"VARNIMOTH_DESKTOP_DEVTOOLS", "1"}});
  // The main page is still loading.
  ASSERT_TRUE(runtime().wait_for("navigation_held", 0, kStartLimit));
  const auto settings = runtime().wait_for("settings", 0);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["are_dev_tools_enabled"], true) << "VARNIMOTH_DESKTOP_DEVTOOLS=1 opens them";

  // It opens the link window, which starts loading its first page, and then
  // shows another address in it: the second address waits for the first page.
  const std::string first = "https://127.0.0.1:9/first";
  const std::string second = "https://127.0.0.1:9/second";
  const auto opened = runtime().call(0, kPage, "open_webview", {{"url", first}});
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << opened->dump();
  const auto link = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "controller" && e.value("parent_title", "") == "127.0.0.1"; });
  ASSERT_TRUE(link);
  const int webview = (*link)["webview"];
  ASSERT_TRUE(runtime().wait_for("navigation_held", webview));
  // Answered once the window took the address, whether it went on or waits.
  const auto again = runtime().call(0, kPage, "open_webview", {{"url", second}});
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)["ok"], true) << again->dump();
  const auto navigated_to = [&](const std::string& uri) {
    return [uri, webview](const json& e) {
      return e.value("event", "") == "navigate" && e.value("webview", -1) == webview && e.value("uri", "") == uri;
    };
  };
  for (const auto& e : runtime().events())
    EXPECT_FALSE(navigated_to(second)(e)) << "the window's first page had not loaded: " << e.dump();

  const std::size_t before = runtime().events().size();
  ASSERT_TRUE(runtime().ask({{"op", "finish_navigation"}, {"webview", webview}}));
  const auto completed = runtime().wait_for("navigation_completed", webview);
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["uri"], first);
  EXPECT_TRUE(runtime().wait_for(navigated_to(second), kLimit, before)) << "the waiting address was never shown";

  ASSERT_TRUE(runtime().ask({{"op", "finish_navigation"}, {"webview", 0}}));
  EXPECT_TRUE(runtime().wait_for("navigation_completed", 0));
}

// A renderer's end and then its browser's, reported together: the reload
// that the first asked for has no page left when its wait is over, and the
// browser made anew brings the page back.
TEST_F(OwnStart, ARendererAndThenItsBrowserEndingBringOneNewPage) {
  start("renderer_then_browser", json::object());
  ASSERT_TRUE(runtime().wait_for("navigation_completed", 0, kStartLimit));
  const std::size_t log_before = log_size();
  ASSERT_TRUE(runtime().ask({{"op", "batch"},
                             {"asks",
                              {{{"op", "process_failed"}, {"webview", 0}, {"kind", 1}},
                               {{"op", "process_failed"}, {"webview", 0}, {"kind", 0}}}}}));
  const auto made = runtime().wait_for(
      [](const json& e) { return e.value("event", "") == "navigation_completed" && e.value("webview", -1) > 0; });
  ASSERT_TRUE(made) << "the browser was not made again";
  const auto settings = runtime().call((*made)["webview"].get<int>(), kPage, "desktop_settings", json::object());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["ok"], true);
  EXPECT_EQ(WaitForSingleObject(started().process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended";
  const std::string since = fakes::slurp(desktop_log()).substr(log_before);
  EXPECT_EQ(since.find("Reload failed"), std::string::npos) << since;
  EXPECT_EQ(since.find("a WebView2 recovery step failed"), std::string::npos) << since;
  for (const auto& e : runtime().events())
    EXPECT_FALSE(e.value("event", "") == "reload") << "a page was loaded again: " << e.dump();
  expect_runtime_rules_kept(runtime().events());
}

// A link window whose browser ends is made anew on the address it showed
// last, not its first; addresses sent to it meanwhile wait for that page and
// are then shown in the order they came.
TEST_F(OwnStart, ALinkWindowMadeAnewShowsItsLastAddressThenWhatCameMeanwhileInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_holding_navigations("link_remade"));
  const auto open = [&](const std::string& url) {
    const auto reply = runtime().call(0, kPage, "open_webview", {{"url", url}});
    return reply && (*reply)["ok"] == true;
  };
  // Navigations of `webview`, in order, from the `from`-th event on.
  const auto navigations = [&](int webview, std::size_t from) {
    std::vector<std::string> uris;
    const auto all = runtime().events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("event", "") == "navigate" && all[i].value("webview", -1) == webview)
        uris.push_back(all[i].value("uri", ""));
    return uris;
  };
  const auto shown = [&](int webview, const std::string& uri, std::size_t from) {
    if (!runtime().wait_for(
            [&](const json& e) {
              return e.value("event", "") == "navigation_held" && e.value("webview", -1) == webview &&
                     e.value("uri", "") == uri;
            },
            kLimit, from))
      return false;
    return runtime().ask({{"op", "finish_navigation"}, {"webview", webview}}) &&
           runtime().wait_for(
               [&](const json& e) {
                 return e.value("event", "") == "navigation_completed" && e.value("webview", -1) == webview &&
                        e.value("uri", "") == uri;
               },
               kLimit, from);
  };

  const std::string first = "https://127.0.0.1:9/first";
  const std::string second = "https://127.0.0.1:9/second";
  ASSERT_TRUE(open(first));
  const auto link = link_browser(0);
  ASSERT_TRUE(link);
  ASSERT_TRUE(shown(*link, first, 0));
  std::size_t from = runtime().events().size();
  ASSERT_TRUE(open(second));
  ASSERT_TRUE(shown(*link, second, from));

  from = runtime().events().size();
  ASSERT_TRUE(runtime().ask({{"op", "process_failed"}, {"webview", *link}, {"kind", 0}}));
  const auto again = link_browser(from);
  ASSERT_TRUE(again) << "the link window's browser was not made again";
  ASSERT_TRUE(runtime().wait_for("navigation_held", *again));
  EXPECT_EQ(navigations(*again, from), std::vector<std::string>{second})
      << "the browser made anew went back to the window's first address";

  // Its first page is still loading: what comes now waits for it.
  const std::vector<std::string> meanwhile = {"https://127.0.0.1:9/third", "https://127.0.0.1:9/fourth"};
  for (const auto& url : meanwhile) ASSERT_TRUE(open(url));
  EXPECT_EQ(navigations(*again, from), std::vector<std::string>{second}) << "shown before the page had come back";
  ASSERT_TRUE(runtime().ask({{"op", "finish_navigation"}, {"webview", *again}}));
  ASSERT_TRUE(runtime().wait_for(
      [&](const json& e) {
        return e.value("event", "") == "navigate" && e.value("webview", -1) == *again &&
               e.value("uri", "") == meanwhile.back();
      },
      kLimit, from))
      << "what was asked for meanwhile never ran: " << fakes::slurp(desktop_log());
  EXPECT_EQ(navigations(*again, from), (std::vector<std::string>{second, meanwhile[0], meanwhile[1]}));
  expect_runtime_rules_kept(runtime().events());
}

// After the tray's quit, a start of its own: an uninstall finds the running
// window by its program's folder and asks it to exit, which ends its loop.
TEST_F(FakeRuntime, AnUninstallFindsTheRunningWindowAndItsAskEndsIt) {
  const Started again = start_desktop();
  ASSERT_TRUE(again.process);
  EXPECT_TRUE(fakes::eventually([&] { return window_of(again.pid, L"VarnimothShellWindow") != nullptr; }, kStartLimit))
      << "the window did not come up";
  const auto exe = fakes::from_utf8(fakes::env("VDESK_DESKTOP_EXE").value_or("varnimoth-desktop.exe"));
  const auto found = platform::processes_running_from({exe.parent_path()});
  EXPECT_NE(std::find(found.begin(), found.end(), again.pid), found.end()) << "not found by its folder";
  platform::ask_process_to_exit(again.pid);
  const auto code = exit_code_within(again.process, kLimit);
  if (!code) TerminateProcess(again.process, 1);
  CloseHandle(again.process);
  EXPECT_TRUE(code) << "the window kept running when asked to exit";
}

}  // namespace
