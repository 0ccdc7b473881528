// The WebView2 host's own COM handlers, called as the runtime calls them:
// nothing a handler's function throws reaches the runtime's frames, and a
// runtime that lets go of a handler while calling it does not free what the
// call still uses. Nor does the recovery's timed work throw into the
// system's timer dispatch.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/run_later_win32.h"

namespace {

using namespace vdesk::shell::win32;
using namespace vdesk::shell::win32::wv2;

TEST(ComHandler, AnExceptionIsLoggedAndTheRuntimeGetsEUnexpected) {
  struct Case {
    const char* name;
    std::function<void()> throws;
    std::string logged;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the page's hook broke"); },
       "a WebView2 handler failed: the page's hook broke"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "a WebView2 handler failed: std::bad_alloc"},
      {"anything else", [] { throw 42; }, "a WebView2 handler failed: an exception of unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto h = handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>(
        [&](HRESULT) -> HRESULT {
          c.throws();
          return S_OK;
        },
        [&](const std::string& line) { lines.push_back(line); });
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = h->Invoke(S_OK));
    EXPECT_EQ(hr, E_UNEXPECTED);
    EXPECT_EQ(lines, std::vector<std::string>{c.logged});
  }
  // A function that returns is answered as it returns, and nothing is logged.
  std::vector<std::string> lines;
  auto fine = handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>(
      [](HRESULT hr) { return hr; }, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(fine->Invoke(E_ABORT), E_ABORT);
  EXPECT_TRUE(lines.empty());
}

// Outside the handler, so that the call reads them whatever became of it.
std::weak_ptr<int> g_captured;
IUnknown* g_runtime_reference = nullptr;

TEST(ComHandler, ARuntimeThatReleasesTheHandlerDuringTheCallLeavesItsCapturesAlive) {
  auto captured = std::make_shared<int>(7);
  g_captured = captured;
  auto* h = new Handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>(
      [captured = std::move(captured)](HRESULT) -> HRESULT {
        // The runtime's only reference goes, as a Close inside the event lets it go.
        g_runtime_reference->Release();
        // What this call holds is still there until it returns.
        return g_captured.expired() ? E_FAIL : S_OK;
      },
      {});
  g_runtime_reference = h;
  EXPECT_EQ(h->Invoke(S_OK), S_OK) << "the call's captures went while it ran";
  EXPECT_TRUE(g_captured.expired()) << "the handler goes once the call has returned";
}

// Work the page's recovery runs later on the thread's loop: what it throws
// is logged, and the loop goes on to the work after it.
TEST(RunLater, WhatTimedWorkThrowsIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> lines;
  const HandlerLog log = [&](const std::string& line) { lines.push_back(line); };
  bool ran = false;
  ASSERT_TRUE(run_later(
      std::chrono::milliseconds(0), [] { throw std::runtime_error("the page is gone"); }, log));
  ASSERT_TRUE(run_later(
      std::chrono::milliseconds(0), [] { throw 42; }, log));
  ASSERT_TRUE(run_later(
      std::chrono::milliseconds(0), [&] { ran = true; }, log));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!ran || lines.size() < 2) && std::chrono::steady_clock::now() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  EXPECT_TRUE(ran) << "the work after the ones that threw did not run";
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a WebView2 recovery step failed: an exception of unknown type",
                                             "a WebView2 recovery step failed: the page is gone"}));
}

}  // namespace
