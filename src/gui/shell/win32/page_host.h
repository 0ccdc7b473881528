// The browser engine inside a shell window, as the Windows backend sees it:
// the real one is WebView2 (webview2_page_win32.cpp); tests run the backend with no
// engine at all, so everything below the page is exercised without a runtime.
#pragma once
#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/shell.h"

namespace vdesk::shell::win32 {

// What a page tells its window. Main thread.
struct PageEvents {
  std::function<void(const PageLoad&)> on_load;
  // A bridge message from the top page: its text, the page's full address as
  // the engine reports it, and how to post the reply to a command back to
  // that page. `post_back` may be copied and dropped on any thread; it is
  // called on the main thread.
  std::function<void(std::string message, std::string page_url,
                     std::function<void(std::string command, std::string reply)> post_back)>
      on_message;
  // The page asked for a new window, or a window of the program's own pages
  // for an address elsewhere in its top frame: the address. No window was
  // made, and the page stayed.
  std::function<void(std::string url)> on_new_window;
  // A line for the program's log.
  std::function<void(std::string line)> log;
  // The engine could not be made, or made again: the window stays blank.
  std::function<void(std::string error)> on_failed;
};

class PageHost {
 public:
  virtual ~PageHost() = default;
  // The window's client area changed (physical pixels).
  virtual void resize(RECT client) = 0;
  virtual Result navigate(const std::string& url) = 0;
  virtual Result eval(const std::string& script) = 0;
  virtual Result with_native(std::function<void(NativeWebview)> work) = 0;
  // The visible area as PNG bytes; `done` runs later on the main thread
  // with the bytes or the text for the page.
  virtual Result capture_png(std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)> done) = 0;
  // The page as an A4 PDF with 20 mm margins at `path`; `done` as above.
  virtual Result print_to_pdf(const std::wstring& path, std::function<void(Result)> done) = 0;
  // The window moved on the screen: the engine places its popups from it.
  virtual void moved() = 0;
  // Shown or hidden with the window's minimising; a hidden page renders nothing.
  virtual void set_visible(bool visible) = 0;
  // The keyboard focus goes into the page (once the engine is there).
  virtual void focus() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // `url` is the full address to show; `bridge` says whether the page gets
  // the command bridge (the program's own pages only).
  virtual std::expected<std::unique_ptr<PageHost>, std::string> attach(HWND parent, const std::string& url, bool bridge,
                                                                       const WindowOptions& options,
                                                                       PageEvents events) = 0;
};

// Finds WebView2 (the SDK's loader beside the program, else the installed
// Evergreen runtime): the error says why the shell cannot be built.
std::expected<std::unique_ptr<Engine>, std::string> load_webview2(const varnimoth::app_context::AppContext& context);

}  // namespace vdesk::shell::win32
