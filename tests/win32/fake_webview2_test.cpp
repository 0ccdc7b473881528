// The fake WebView2 runtime on its own, loaded the way the program loads a
// runtime's client library: what the end-to-end tests rely on it for
// (completions on the caller's message loop, the navigation's order, served
// responses read back, capture, PDF, calls from another thread refused, a
// handler without its own interface id named).
#include <windows.h>
#include <shlwapi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/fakes.h"
#include "gui/shell/win32/webview2.h"
#include "platform/files.h"

namespace {

using namespace vdesk;
using namespace vdesk::shell::win32::wv2;
using nlohmann::json;

// A COM handler whose Invoke forwards its arguments to `f_`. The count starts at 1 for the
// creator, so each test releases its handler right after passing it to the fake.
template <class I, class... A>
class Handler final : public I {
 public:
  explicit Handler(std::function<HRESULT(A...)> f, bool own_iid = true) : f_(std::move(f)), own_iid_(own_iid) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // IUnknown is always answered. The handler's own interface id is answered only when own_iid_
    // is set, so a handler built with false gets E_NOINTERFACE for IidOf<I>::value.
    if (!IsEqualIID(riid, IID_IUnknown) && !(own_iid_ && IsEqualIID(riid, IidOf<I>::value))) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The object deletes itself when the last reference goes. The count is atomic, so AddRef and
    // Release from different threads don't lose updates.
    if (!left) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> f_;
  bool own_iid_;
};

// Completions from the fake arrive as messages on this thread, so `done` is checked between
// dispatches. When the queue is empty the loop waits up to 20 ms for new input instead of
// spinning, and it gives up with false after 30 s.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
  return true;
}

// Events without a "webview" field default to -1, so they never match id 0. The names come back in
// file order.
std::vector<std::string> kinds(const std::vector<json>& events, int webview) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("webview", -1) == webview) out.push_back(e.value("event", ""));
  return out;
}

TEST(FakeWebView2, RunsTheHostsCallsOnTheCallersLoopAndRecordsThem) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const auto control = fakes::scratch("fake_webview2");
  // Each call below passes through the shared `control` folder, which is read back at the end for
  // events.jsonl and bodies/. The config's two assets are one URL under the filter below and one
  // on another origin, and its 64 x 48 capture size is checked against the capture event.
  fakes::set_env("VARNIMOTH_FAKE_WEBVIEW2_DIR", fakes::utf8(control));
  ASSERT_FALSE(platform::write_file(
      control / "config.json",
      json{{"assets", {"https://app.test/a.js", "https://elsewhere.test/b.js"}}, {"capture", {64, 48}}}.dump()));
  const auto dll =
      fakes::fakes_dir() / "webview2" / "120.0.2210.91" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  // LOAD_WITH_ALTERED_SEARCH_PATH resolves the library's own dependencies from its folder, as the
  // runtime's layout requires.
  const HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_TRUE(module) << fakes::utf8(dll);
  const auto create = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateWebViewEnvironmentWithOptionsInternal)));
  ASSERT_TRUE(create);

  ICoreWebView2Environment* environment = nullptr;
  auto* env_done =
      new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [&](HRESULT hr, ICoreWebView2Environment* env) {
            EXPECT_EQ(hr, S_OK);
            env->AddRef();
            environment = env;
            return S_OK;
          });
  // The call returns before the completion runs, and the check below relies on that: `environment`
  // is still null until the loop is pumped.
  ASSERT_EQ(create(true, 0, L"C:\\data", nullptr, env_done), S_OK);
  env_done->Release();
  EXPECT_FALSE(environment) << "the completion waits for the caller's message loop";
  ASSERT_TRUE(pump_until([&] { return environment != nullptr; }));

  // The parent is never shown; the controller only needs its handle.
  const HWND parent =
      CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr, nullptr, nullptr);
  ICoreWebView2Controller* controller = nullptr;
  auto* made =
      new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [&](HRESULT, ICoreWebView2Controller* c) {
            c->AddRef();
            controller = c;
            return S_OK;
          });
  ASSERT_EQ(environment->CreateCoreWebView2Controller(parent, made), S_OK);
  made->Release();
  ASSERT_TRUE(pump_until([&] { return controller != nullptr; }));
  ICoreWebView2* webview = nullptr;
  ASSERT_EQ(controller->get_CoreWebView2(&webview), S_OK);

  // Another thread is refused, as by the runtime.
  std::thread([&] { EXPECT_EQ(webview->Navigate(L"https://app.test/"), RPC_E_WRONG_THREAD); }).join();

  EventRegistrationToken token{};
  // Only app.test is filtered, so the asset on elsewhere.test reaches no handler and is recorded
  // with intercepted false.
  ASSERT_EQ(webview->AddWebResourceRequestedFilter(L"https://app.test/*", kWebResourceContextAll), S_OK);
  auto* requested = new Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ICoreWebView2WebResourceRequest* request = nullptr;
        args->get_Request(&request);
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        const bool page = std::wstring_view(uri) == L"https://app.test/index.html";
        CoTaskMemFree(uri);
        request->Release();
        const std::string body = page ? "<p>page</p>" : "js";
        IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
        ICoreWebView2WebResourceResponse* response = nullptr;
        // These headers come back verbatim in the first resource event.
        environment->CreateWebResourceResponse(stream, page ? 200 : 404, L"R", L"Content-Type: x/y", &response);
        stream->Release();  // the response holds it until the runtime has read it
        args->put_Response(response);
        response->Release();
        return S_OK;
      });
  ASSERT_EQ(webview->add_WebResourceRequested(requested, &token), S_OK);
  requested->Release();
  bool completed = false;
  // This is the one handler built with own_iid false, which makes NavigationCompleted the only
  // interface named in a handler_iid event.
  auto* finished = new Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                               ICoreWebView2NavigationCompletedEventArgs*>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        completed = true;
        return S_OK;
      },
      /*own_iid=*/false);
  ASSERT_EQ(webview->add_NavigationCompleted(finished, &token), S_OK);
  finished->Release();
  ASSERT_EQ(webview->Navigate(L"https://app.test/index.html"), S_OK);
  ASSERT_TRUE(pump_until([&] { return completed; }));

  IStream* png = SHCreateMemStream(nullptr, 0);
  // E_PENDING marks the capture as not yet completed; the completion overwrites it with its real
  // result.
  HRESULT captured = E_PENDING;
  auto* capture_done = new Handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>([&](HRESULT hr) {
    captured = hr;
    return S_OK;
  });
  ASSERT_EQ(webview->CapturePreview(kCapturePreviewPng, png, capture_done), S_OK);
  capture_done->Release();
  ASSERT_TRUE(pump_until([&] { return captured != E_PENDING; }));
  EXPECT_EQ(captured, S_OK);
  STATSTG stat{};
  png->Stat(&stat, STATFLAG_NONAME);
  // Anything above 8 bytes means more than a PNG signature was written to the memory stream.
  EXPECT_GT(stat.cbSize.QuadPart, 8u);
  png->Release();

  ICoreWebView2_7* webview7 = nullptr;
  // PrintToPdf lives on ICoreWebView2_7 and CreatePrintSettings on ICoreWebView2Environment6, so
  // both are queried from the base objects.
  ASSERT_EQ(webview->QueryInterface(kIID_ICoreWebView2_7, reinterpret_cast<void**>(&webview7)), S_OK);
  ICoreWebView2Environment6* environment6 = nullptr;
  ASSERT_EQ(environment->QueryInterface(kIID_ICoreWebView2Environment6, reinterpret_cast<void**>(&environment6)), S_OK);
  ICoreWebView2PrintSettings* settings = nullptr;
  ASSERT_EQ(environment6->CreatePrintSettings(&settings), S_OK);
  settings->put_PageWidth(8.27);
  const auto pdf = control / "out.pdf";
  BOOL printed = FALSE;
  bool print_done = false;
  auto* pdf_done = new Handler<ICoreWebView2PrintToPdfCompletedHandler, HRESULT, BOOL>([&](HRESULT, BOOL ok) {
    printed = ok;
    print_done = true;
    return S_OK;
  });
  ASSERT_EQ(webview7->PrintToPdf(pdf.c_str(), settings, pdf_done), S_OK);
  pdf_done->Release();
  ASSERT_TRUE(pump_until([&] { return print_done; }));
  EXPECT_TRUE(printed);
  // The file must start with the "%PDF-" header; a missing file reads as "" and fails.
  EXPECT_TRUE(platform::read_file(pdf, platform::kAnyFileSize).value_or("").starts_with("%PDF-"));

  EXPECT_EQ(controller->Close(), S_OK);
  // Once the controller is closed, navigation is refused with E_ABORT rather than run.
  EXPECT_EQ(webview->Navigate(L"https://app.test/"), E_ABORT);
  // Every reference the test took is dropped here, settings first and environment last. The fake's
  // "controller_released" event must come after "closed".
  for (IUnknown* p :
       {static_cast<IUnknown*>(settings), static_cast<IUnknown*>(environment6), static_cast<IUnknown*>(webview7),
        static_cast<IUnknown*>(webview), static_cast<IUnknown*>(controller), static_cast<IUnknown*>(environment)})
    p->Release();

  const auto events = fakes::read_json_lines(control / "events.jsonl");
  ASSERT_FALSE(events.empty());
  // The environment event carries no webview id, so kinds() below leaves it out of the order.
  ASSERT_EQ(events.front().value("event", ""), "environment");
  EXPECT_EQ(events.front()["user_data_folder"], "C:\\data");
  // The refused call, then the navigation in the runtime's order.
  const auto order = kinds(events, 0);
  // The two "handler" entries are the resource and navigation handlers. The three "resource"
  // entries are the page and the two assets. The wrong_thread event is not in this list and is
  // checked on its own below.
  const std::vector<std::string> expected = {"controller", "filter",
                                             "handler",    "handler",
                                             "navigate",   "document_created",
                                             "resource",   "resource",
                                             "resource",   "navigation_completed",
                                             "capture",    "print_to_pdf",
                                             "closed",     "controller_released"};
  EXPECT_EQ(order, expected);
  std::vector<json> resources;
  for (const auto& e : events)
    if (e.value("event", "") == "resource") resources.push_back(e);
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0]["status"], 200);
  EXPECT_EQ(resources[0]["headers"], "Content-Type: x/y");
  // The event's "body" field names a file under bodies/ that holds the response body the fake
  // read.
  EXPECT_EQ(platform::read_file(control / "bodies" / resources[0]["body"].get<std::string>(), platform::kAnyFileSize)
                .value_or(""),
            "<p>page</p>");
  EXPECT_EQ(resources[1]["status"], 404);
  // Entry 2 is the elsewhere.test asset, which no filter covers.
  EXPECT_EQ(resources[2]["intercepted"], false) << "another origin is not filtered";
  // Only the handler that does not answer its own interface id is named.
  std::vector<json> without_iid;
  for (const auto& e : events)
    if (e.value("event", "") == "handler_iid") without_iid.push_back(e["interface"]);
  EXPECT_EQ(json(without_iid), json::array({"NavigationCompleted"}));
  bool refused = false;
  // The Navigate from the other thread must have been logged as refused.
  for (const auto& e : events) refused |= e.value("event", "") == "wrong_thread" && e.value("call", "") == "Navigate";
  EXPECT_TRUE(refused);
  for (const auto& e : events)
    if (e.value("event", "") == "capture") {
      EXPECT_EQ(e["width"], 64);
      EXPECT_EQ(e["height"], 48);
    }
  // The parent window is destroyed only after every webview object tied to it has been released.
  DestroyWindow(parent);
}

}  // namespace
