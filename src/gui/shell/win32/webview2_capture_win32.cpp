// The page as a picture and as a PDF: CapturePreview into a memory stream,
// PrintToPdf with A4 settings. Each reports through its own completion, on
// the main thread; their texts are in Chinese, as the page shows them.
#include <windows.h>
#include <shlwapi.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/webview2_page_win32.h"
#include "gui/shell/win32/wide_text.h"

namespace vdesk::shell::win32 {

using namespace wv2;

namespace {

// Work whose outcome goes to its own completion `done`: nothing to return.
// Work that will never run tells `done` why, under `prefix`.
template <class Done, class F>
std::pair<std::function<Result(WebView2Page&)>, std::function<void(const std::string&)>> reporting_through(
    Done done, const char* prefix, F work) {
  // The work runs once the page is ready and always reports success to when_ready, because every
  // outcome, good or bad, has already gone to done; the second function, given the reason the work
  // never ran, hands done that reason behind prefix.
  return {[work = std::move(work)](WebView2Page& page) -> Result {
            work(page);
            return {};
          },
          [done = std::move(done), prefix](const std::string& why) { done(std::unexpected(prefix + why)); }};
}

}  // namespace

// The webview is read from the controller when the work runs, not when it is asked for. The
// capture is written into an in-memory stream, and the completion rewinds that stream and reads it
// out. The Result only says the work was run or queued; the PNG bytes or the failure text reach
// done later.
Result WebView2Page::capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) {
  return when_ready(reporting_through(done, "截图失败：", [done](WebView2Page& page) {
    Ref<ICoreWebView2> webview;
    if (const HRESULT hr = page.controller_->get_CoreWebView2(webview.out()); FAILED(hr) || !webview)
      return done(std::unexpected("截图获取 WebView2 失败：" + hresult_text(hr)));
    // An empty stream that grows as the capture writes into it; a null result means it could not
    // be made.
    Ref<IStream> stream(SHCreateMemStream(nullptr, 0));
    if (!stream) return done(std::unexpected(std::string("截图创建内存流失败")));
    // The completion holds done and stream by value, so both live until the runtime releases the
    // handler, whenever the capture finishes.
    auto completed = handler<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>(
        [done, stream](HRESULT result) {
          if (FAILED(result)) {
            done(std::unexpected("截图失败：" + hresult_text(result)));
            return S_OK;
          }
          // The capture leaves the stream's position at its end. Without this rewind the first
          // Read returns 0 bytes and done gets an empty vector as if it were a picture.
          if (const HRESULT hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr); FAILED(hr)) {
            done(std::unexpected("截图读取定位失败：" + hresult_text(hr)));
            return S_OK;
          }
          std::vector<std::uint8_t> png;
          // A 64 KiB buffer reused for every read. For example, a 150000-byte PNG comes out as
          // 65536, 65536 and 18928 bytes, and the fourth read returns 0, which ends the loop.
          std::vector<std::uint8_t> chunk(65536);
          for (;;) {
            ULONG read = 0;
            const HRESULT hr = stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read);
            if (FAILED(hr)) {
              done(std::unexpected("截图读取失败：" + hresult_text(hr)));
              return S_OK;
            }
            if (read == 0) break;
            // Only the first read bytes are appended, because the last read of a stream is usually
            // shorter than the buffer.
            png.insert(png.end(), chunk.begin(), chunk.begin() + read);
          }
          done(std::move(png));
          return S_OK;
        },
        page.handler_log());
    // A refusal of the call itself is reported here. A call that is accepted reports through
    // completed instead.
    if (const HRESULT hr = webview->CapturePreview(kCapturePreviewPng, stream.p, completed.p); FAILED(hr))
      done(std::unexpected("截图调用失败：" + hresult_text(hr)));
  }));
}

// PrintToPdf needs ICoreWebView2_7, and its page settings need ICoreWebView2Environment6. A
// runtime without either ends with a done failure rather than a Result error, because the work may
// already have waited in the queue.
Result WebView2Page::print_to_pdf(const std::wstring& path, std::function<void(Result)> done) {
  return when_ready(reporting_through(done, "PrintToPdf 失败：", [path, done](WebView2Page& page) {
    Ref<ICoreWebView2> webview;
    if (const HRESULT hr = page.controller_->get_CoreWebView2(webview.out()); FAILED(hr) || !webview)
      return done(std::unexpected("PrintToPdf 获取 WebView2 失败：" + hresult_text(hr)));
    Ref<ICoreWebView2_7> webview7;
    // A QueryInterface that succeeds but yields null is reported with E_NOINTERFACE, so the
    // message still carries a failing code.
    if (const HRESULT hr = webview->QueryInterface(kIID_ICoreWebView2_7, reinterpret_cast<void**>(webview7.out()));
        FAILED(hr) || !webview7)
      return done(std::unexpected("PrintToPdf 不受支持：" + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE)));
    // Success needs both a successful HRESULT and ok set to TRUE. A succeeded call with ok FALSE
    // has no failing code to print, so it gets its own text.
    auto completed = handler<ICoreWebView2PrintToPdfCompletedHandler, HRESULT, BOOL>(
        [done](HRESULT result, BOOL ok) {
          if (SUCCEEDED(result) && ok)
            done({});
          else if (FAILED(result))
            done(std::unexpected("PrintToPdf 失败：" + hresult_text(result)));
          else
            done(std::unexpected(std::string("PrintToPdf 失败：调用成功，但未写出 PDF")));
          return S_OK;
        },
        page.handler_log());
    // environment_ is the environment the page was created from. It is read here at run time, when
    // the page is ready.
    Ref<ICoreWebView2Environment6> env6;
    if (const HRESULT hr =
            page.environment_->QueryInterface(kIID_ICoreWebView2Environment6, reinterpret_cast<void**>(env6.out()));
        FAILED(hr) || !env6)
      return done(std::unexpected("PrintToPdf 打印设置不受支持：" + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE)));
    Ref<ICoreWebView2PrintSettings> settings;
    if (const HRESULT hr = env6->CreatePrintSettings(settings.out()); FAILED(hr) || !settings)
      return done(std::unexpected("PrintToPdf 创建打印设置失败：" + hresult_text(FAILED(hr) ? hr : E_POINTER)));
    // A4 with 20 mm on every side, in inches.
    constexpr double kMargin = 0.7874015748031497;
    // In this order, stopping at the first refusal.
    using Setter = HRESULT (STDMETHODCALLTYPE ICoreWebView2PrintSettings::*)(double);
    // A4 is 210 × 297 mm, which divided by 25.4 gives 8.27 × 11.69 inches. The margin is 20 / 25.4
    // = 0.7874 inches.
    const std::pair<Setter, double> a4[] = {{&ICoreWebView2PrintSettings::put_PageWidth, 8.27},
                                            {&ICoreWebView2PrintSettings::put_PageHeight, 11.69},
                                            {&ICoreWebView2PrintSettings::put_MarginTop, kMargin},
                                            {&ICoreWebView2PrintSettings::put_MarginBottom, kMargin},
                                            {&ICoreWebView2PrintSettings::put_MarginLeft, kMargin},
                                            {&ICoreWebView2PrintSettings::put_MarginRight, kMargin}};
    // Each setter is called through its member pointer on the settings object.
    for (const auto& [set, value] : a4)
      if (const HRESULT hr = (settings.p->*set)(value); FAILED(hr))
        return done(std::unexpected("PrintToPdf 设置 A4 版式失败：" + hresult_text(hr)));
    // The runtime writes the file at path exactly as given.
    if (const HRESULT hr = webview7->PrintToPdf(path.c_str(), settings.p, completed.p); FAILED(hr))
      done(std::unexpected("PrintToPdf 调用失败：" + hresult_text(hr)));
  }));
}

}  // namespace vdesk::shell::win32
