/*
 * Connects the page's print, capture, file, link and log commands, and what the engine starts on
 * its own, to the window shell. Command bodies run off the main thread and reach it through
 * on_main, which posts the work and blocks until it returns. ShellPrintHost adapts the print
 * export to shell windows through one process-wide registry that maps ever-increasing ids to weak
 * window pointers, so an old id never reaches a newer window under the same label.
 * install_page_commands puts the PrintState and PageDownloads that the bodies fetch into the
 * managed state, and install_window_hooks sends engine downloads, outside links and refusals down
 * the same save, open and logging paths.
 */
#include "gui/page_commands.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "common/log_text.h"
#include "common/reply_channel.h"
#include "desktop/web_url.h"
#include "gui/capture_image.h"
#include "gui/files.h"
#include "gui/main_window.h"
#include "gui/page_downloads.h"
#include "gui/print_export.h"
#include "gui/window_shell.h"
#include "platform/http.h"
#include "platform/open_url.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

using namespace std::chrono_literals;

// Runs `work` on the shell's main thread and waits for its value. Never
// called on the main thread itself.
template <class F>
auto on_main(shell::App& app, F work) -> decltype(work()) {
  using T = decltype(work());
  // A shared pointer keeps the promise alive inside the posted closure and lets that closure be
  // copied, which a promise, being move-only, would not allow.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.run_on_main_thread([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<T>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  // Blocks the calling thread until the main thread has run the work; on the main thread itself
  // this would wait for itself forever.
  return future.get();
}

// Print windows by id: an id names one window object, never a later one
// under the same label.
class ShellPrintHost final : public PrintHost {
 public:
  explicit ShellPrintHost(shell::App& app) : app_(app) {}

  // The current "print" window's id, registered by id_of the first time that window object is
  // seen.
  std::optional<WindowId> print_window() override {
    return on_main(app_, [this]() -> std::optional<WindowId> {
      auto window = app_.get_window("print");
      if (!window) return std::nullopt;
      return id_of(window);
    });
  }
  // Posts without waiting; an id whose window is gone finds nothing and nothing happens.
  void request_close(WindowId id) override {
    app_.run_on_main_thread([id] {
      if (auto window = find(id)) (void)window->close();
    });
  }
  std::expected<WindowId, std::string> build_print_window(PageHook on_page_finished) override {
    // A window asked to close may take a moment to go; its label is taken
    // till then, so the build is tried again for a while.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Each attempt builds its options afresh. With 20 ms between attempts, a window that keeps its
    // label for the whole 3 s leads to roughly 150 tries before the last error is returned.
    for (;;) {
      auto built = on_main(app_, [&]() -> std::expected<WindowId, std::string> {
        shell::WindowOptions options;
        options.label = "print";
        options.title = "打印导出";
        options.url = shell::WebviewUrl::app("index.html");
        options.inner_size = {900, 700};
        options.additional_browser_args = extra_browser_args();
        options.document_written_by_program = true;
        auto window = app_.create_window(options);
        if (!window) return std::unexpected(window.error());
        const WindowId id = id_of(*window);
        // The application outlives its windows; this host object does not.
        (*window)->on_page_load([app = &app_, id, on_page_finished](shell::Window&, const shell::PageLoad& load) {
          // Every finished load calls the hook; print_export_html's own flag keeps the script to
          // one run.
          if (load.stage != shell::PageLoad::Stage::finished) return;
          // A host made per call, bound only to the application, is the host "valid for that call"
          // that PageHook promises.
          ShellPrintHost host(*app);
          on_page_finished(host, id);
        });
        return id;
      });
      if (built || std::chrono::steady_clock::now() > deadline) return built;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Called from the page-load hook, on the main thread.
  void eval_script(WindowId id, const std::string& script) override {
    if (auto window = find(id)) (void)window->eval(script);
  }
  std::expected<void, std::string> print(WindowId id) override {
    // References into this frame stay valid because on_main waits for the work to finish.
    return on_main(app_, [&]() -> shell::Result {
      auto window = find(id);
      if (!window) return std::unexpected(std::string("the print window is closed"));
      return window->print();
    });
  }
  std::expected<void, std::string> print_to_pdf(WindowId id, const std::filesystem::path& target,
                                                std::function<void(PrintOutcome)> done) override {
    return on_main(app_, [&]() -> shell::Result {
      auto window = find(id);
      if (!window) return std::unexpected(std::string("the print window is closed"));
      // `done` passes through to the shell, which calls it later from the PDF job.
      return window->print_to_pdf(target, done);
    });
  }
  std::string command_bridge() const override { return "__VARNIMOTH__"; }

 private:
  // Linear scan, so the same window object always gets the same id. Otherwise the counter rises,
  // so ids start at 1 and are never reused. Entries of closed windows stay until find meets them.
  WindowId id_of(const std::shared_ptr<shell::Window>& window) {
    std::lock_guard lock(registry().mutex);
    for (auto& [id, weak] : registry().windows)
      if (weak.lock() == window) return id;
    const WindowId id = ++registry().last;
    registry().windows[id] = window;
    return id;
  }
  // An expired entry is erased when looked up, so the registry shrinks only on lookups.
  static std::shared_ptr<shell::Window> find(WindowId id) {
    std::lock_guard lock(registry().mutex);
    const auto it = registry().windows.find(id);
    if (it == registry().windows.end()) return nullptr;
    auto window = it->second.lock();
    if (!window) registry().windows.erase(it);
    return window;
  }
  struct Registry {
    std::mutex mutex;
    std::map<WindowId, std::weak_ptr<shell::Window>> windows;
    WindowId last = 0;
  };
  // One registry is shared by all ShellPrintHost objects, which are short-lived (one per command
  // or hook), so their ids agree.
  static Registry& registry() {
    static Registry r;
    return r;
  }

  shell::App& app_;
};

// Success becomes a null reply and failure its error text; the second overload replies with the
// text, or null when the optional is empty.
CommandOutcome reply(const std::expected<void, std::string>& r) {
  return r ? CommandOutcome::null() : CommandOutcome::error(r.error());
}
CommandOutcome reply(const std::expected<std::optional<std::string>, std::string>& r) {
  return r ? CommandOutcome::text_or_null(*r) : CommandOutcome::error(r.error());
}

// The save dialog on the main thread, owned by the window that called the
// command while it is there.
SaveDialog save_dialog(const CommandArgs& a) {
  shell::App& app = a.app();
  std::weak_ptr<shell::Window> caller = a.window_handle();
  // The dialog holds the application by reference and runs every choice through on_main, so it may
  // only be called off the main thread.
  return [&app, caller](const std::string& name) {
    return on_main(app, [&] {
      if (const auto window = caller.lock()) return app.choose_save_path_for(*window, name);
      return app.choose_save_path(name);
    });
  };
}

using CaptureOutcome = std::expected<std::vector<std::uint8_t>, std::string>;

// Arguments are read on the calling thread, and the capture is posted to the main thread. Each
// path there sends at most one outcome, and the caller waits up to 10 s for it.
CommandOutcome capture_webview(const CommandArgs& a) {
  auto [sender, receiver] = reply_channel<CaptureOutcome>();
  auto window = a.window_handle();
  const CaptureRect rect = a.rect("rect");
  const double viewport = a.f64("viewportWidth");
  const std::uint32_t max_edge = a.u32("maxEdge");
  const std::uint8_t quality = a.u8("quality");
  a.app().run_on_main_thread([window, sender = std::move(sender), rect, viewport, max_edge, quality]() mutable {
    // A window without its webview cannot take the request at all.
    if (auto reached = window->with_webview([](shell::NativeWebview) {}); !reached) {
      sender.send(std::unexpected("截图调度失败：" + reached.error()));
      return;
    }
    auto started = window->capture_visible(
        [sender, rect, viewport, max_edge, quality](std::expected<RgbaImage, std::string> image) mutable {
          if (!image) {
            sender.send(std::unexpected(std::move(image.error())));
            return;
          }
          sender.send(capture_to_jpeg(*image, rect, viewport, max_edge, quality));
        });
    if (!started) sender.send(std::unexpected("截图调用失败：" + started.error()));
  });
  // Empty on time-out; otherwise it holds the capture's own outcome, whose error becomes the
  // reply's error.
  auto got = receiver.receive_for(10s);
  if (!got) return CommandOutcome::error("截图超时");
  if (!*got) return CommandOutcome::error(got->error());
  return CommandOutcome::bytes(std::move(**got));
}

CommandOutcome open_webview(const CommandArgs& a) {
  const std::string& url = a.text("url");
  // The URL must pass the http check before it is parsed; either failure returns its text and
  // opens nothing.
  if (auto ok = require_http_url(url); !ok) return CommandOutcome::error(ok.error());
  const auto parsed = desktop::parse_web_url(url);
  if (!parsed) return CommandOutcome::error("链接格式无效：" + parsed.error());
  shell::App& app = a.app();
  return reply(on_main(app, [&]() -> shell::Result {
    // An existing link window is reused: it navigates to the new address, then is shown and
    // focused. A failed navigation returns its error and shows nothing.
    if (auto window = app.get_window("link")) {
      if (auto navigated = window->navigate(parsed->href); !navigated) return navigated;
      (void)window->show();
      (void)window->set_focus();
      return {};
    }
    // Outside pages: the shell gives such windows no command bridge.
    shell::WindowOptions options;
    options.label = "link";
    options.title = parsed->host.value_or("链接");
    options.url = shell::WebviewUrl::external(parsed->href);
    options.inner_size = {1024, 768};
    options.resizable = true;
    options.additional_browser_args = extra_browser_args();
    // On the main window's monitor, within its work area: placed while
    // hidden, then shown.
    std::optional<LinkWindowLayout> layout;
    // A layout exists only when the main window exists, its monitor is known and the scale is
    // positive; otherwise the window is built visible at 1024 x 768 wherever the shell puts it.
    if (const auto main = app.get_window(kMainWindowLabel))
      if (const auto monitor = monitor_of(*main)) layout = compute_link_window_layout(*monitor);
    if (layout) {
      options.inner_size = layout->size;
      options.visible = false;
    }
    auto built = app.create_window(options);
    if (!built) return std::unexpected(built.error());
    // The results of placing, showing and focusing are ignored: once built, the window counts as
    // opened.
    if (layout) {
      (void)(*built)->set_position(layout->position);
      (void)(*built)->show();
      (void)(*built)->set_focus();
    }
    return {};
  }));
}

}  // namespace

std::optional<LinkWindowLayout> compute_link_window_layout(const shell::Monitor& monitor) {
  // Example: a 1920 x 1080 monitor at scale 1.5 gives W 1280 and H 720, avail 1264 x 672, size
  // 1024 x 672, position x/1.5 + 120 and y/1.5 + 0.
  const double s = monitor.scale_factor;
  // Written as a negation so NaN is refused as well as zero and negatives.
  if (!(s > 0)) return std::nullopt;
  const double W = monitor.width / s, H = monitor.height / s;
  // The frame and title bar take their share, as for the main window.
  const double avail_w = std::max(W - 16, 1.0), avail_h = std::max(H - 48, 1.0);
  LinkWindowLayout layout;
  layout.size = {std::min(avail_w, 1024.0), std::min(avail_h, 768.0)};
  // Centred inside the available area measured from the monitor's origin, so the frame allowance
  // lies beyond the right and bottom edges.
  layout.position = {monitor.x / s + (avail_w - layout.size.width) * 0.5,
                     monitor.y / s + (avail_h - layout.size.height) * 0.5};
  return layout;
}

void install_window_hooks(shell::ShellConfig& config) {
  // Each line also goes to the program's log, where a user without a console finds it.
  const auto note = [log = config.log](const std::string& text) {
    platform::print_log_line(text);
    if (log) log(text);
  };
  // A failed download is shown in the window that started it: the user who
  // just chose where it goes would otherwise see nothing. That window may
  // be gone by then (a slow download outlives it): the main window shows it.
  const auto failed = [note](shell::App& app, shell::Window* from, const shell::EngineDownload& download,
                             const std::string& error) {
    // The log gets the escaped URL and error text; the user's message below keeps the raw error.
    note("download failed: " + loggable_url(download.url) + ": " + escape_log_text(error));
    const std::string text = "下载失败：" + error + "\n地址：" + loggable_url(download.url);
    // The starting window shows the error when it can; otherwise the main window does, unless it
    // is the very window that just failed.
    if (from && from->show_error(text)) return;
    if (const auto main = app.get_window(kMainWindowLabel); main && main.get() != from) (void)main->show_error(text);
  };
  config.on_download = [failed](shell::App& app, shell::Window* from,
                                const shell::EngineDownload& download) -> std::optional<shell::DownloadPlace> {
    // An error page is no file: nothing to ask where it goes.
    if (download.http_status >= 400) {
      failed(app, from, download, "HTTP " + std::to_string(download.http_status));
      return std::nullopt;
    }
    // Already on the main thread, where the dialog runs.
    const SaveDialog dialog = [&](const std::string& name) {
      return from ? app.choose_save_path_for(*from, name) : app.choose_save_path(name);
    };
    // No target gives nullopt, so the shell is handed no place and the download is not taken.
    const auto target = choose_download_target(dialog, download.suggested_name);
    if (!target) return std::nullopt;
    // The engine writes into the part path; on_download_done later settles it into the target.
    return shell::DownloadPlace{*target, part_path_for(*target)};
  };
  config.on_download_done = [failed](shell::App& app, shell::Window* from, const shell::EngineDownload& download,
                                     const shell::DownloadPlace& place, shell::Result body) {
    // The engine's body result goes into the settling; any failure is reported like a refused
    // status.
    if (auto settled = settle_part_file(place.part, place.target, body); !settled)
      failed(app, from, download, settled.error());
  };
  config.on_outside_link = [note](shell::App&, shell::Window*, const shell::OutsideLink& link) {
    // open_mail_link and open_external apply their rules and only then call the opener, which
    // hands the URL to the platform.
    const UrlOpener opener = [](const std::string& url) { return platform::open_url(url); };
    const auto opened = link.kind == shell::OutsideLink::Kind::mail ? open_mail_link(opener, link.url)
                                                                    : open_external(opener, link.url);
    if (!opened) note("link not opened: " + loggable_url(link.url) + ": " + escape_log_text(opened.error()));
  };
  // A refused link is only logged; the user sees nothing.
  config.on_link_refused = [note](shell::App&, shell::Window*, const std::string& url, const std::string& reason) {
    note("link not opened: " + loggable_url(url) + ": " + escape_log_text(reason));
  };
}

void install_page_commands(CommandRegistry& commands, shell::ManagedState& state) {
  // Managed here so the bodies' state().get<...>() calls find these objects.
  state.manage(std::make_shared<PrintState>());
  state.manage(std::make_shared<PageDownloads>());

  commands.set_body("print_export_html", [](const CommandArgs& a) {
    ShellPrintHost host(a.app());
    auto print_state = a.app().state().get<PrintState>();
    // Blocks this command's thread until the print job's outcome, or the export's time-out.
    return reply(print_export_html(host, *print_state, a.text("html"), a.text("fileName")));
  });
  commands.set_body("print_ready", [](const CommandArgs& a) {
    ShellPrintHost host(a.app());
    auto print_state = a.app().state().get<PrintState>();
    // Called by the print window's own page through the injected script.
    return reply(print_ready(host, *print_state, a.u64("contentLength"), a.text("fileName")));
  });
  commands.set_body("capture_webview", capture_webview);
  commands.set_body("save_file", [](const CommandArgs& a) {
    return reply(save_file(save_dialog(a), a.text("filename"), a.text("text")));
  });
  commands.set_body("download_file", [](const CommandArgs& a) {
    // A new HTTP client for every download.
    const auto http = platform::make_http_client();
    const auto downloads = a.app().state().get<PageDownloads>();
    // The shared PageDownloads is passed so that a quit can stop this transfer and remove its part
    // file.
    return reply(download_file(save_dialog(a), *http, a.text("url"), a.text("filename"), downloads.get()));
  });
  commands.set_body("open_external", [](const CommandArgs& a) {
    return reply(open_external([](const std::string& url) { return platform::open_url(url); }, a.text("url")));
  });
  commands.set_body("open_webview", open_webview);
  commands.set_body("read_logs", [](const CommandArgs&) {
    auto listing = read_logs();
    // A failed listing becomes the error text; otherwise the listing goes back as a JSON record.
    if (!listing) return CommandOutcome::error(listing.error());
    return CommandOutcome::record(log_listing_json(*listing));
  });
}

}  // namespace vdesk::gui
