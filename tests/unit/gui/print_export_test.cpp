// Print and PDF export against an in-process window shell.
#include "gui/print_export.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "fakes/test_support.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WindowId = PrintHost::WindowId;

// `print_export_html` returns this when no ready report reaches it in time, including when
// `print_ready` failed before the export heard of the page.
constexpr const char* kNotReady = "打印窗口长时间未就绪，已取消";

// Records every host call under one mutex, because the export runs on a `std::async` thread while
// the test thread fires hooks and reads the records. Windows are numbered from 1, and each one's
// page hook is kept for the test to fire.
class FakeHost : public PrintHost {
 public:
  std::optional<WindowId> print_window() override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // `open_` is cleared only when the closed window is the current one, so closing a superseded
  // window leaves the newer window open.
  void request_close(WindowId window) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(window);
    if (open_ == window) open_.reset();
  }
  // With `build_error` set, the build fails before an id is taken, so no window opens and
  // `last_id_` stays unchanged. Otherwise ids run 1, 2, ... and `load_page` waiters are woken.
  std::expected<WindowId, std::string> build_print_window(PageHook on_page_finished) override {
    std::lock_guard lock(mutex_);
    if (build_error) return std::unexpected(*build_error);
    const WindowId id = ++last_id_;
    open_ = id;
    hooks_[id] = std::move(on_page_finished);
    built_.notify_all();
    return id;
  }
  void eval_script(WindowId window, const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(window, script);
  }
  // The window is recorded before `print_error` is checked, so a refused print still shows that it
  // was asked for.
  std::expected<void, std::string> print(WindowId window) override {
    std::lock_guard lock(mutex_);
    printed_.push_back(window);
    if (print_error) return std::unexpected(*print_error);
    return {};
  }
  // `pdf_error` refuses before anything is recorded, so `pdf_targets` stays empty. On success the
  // completion is held until `finish_pdf` delivers an outcome.
  std::expected<void, std::string> print_to_pdf(WindowId window, const fs::path& target,
                                                std::function<void(PrintOutcome)> done) override {
    std::lock_guard lock(mutex_);
    if (pdf_error) return std::unexpected(*pdf_error);
    pdf_targets_.push_back(target);
    pdf_done_ = std::move(done);
    return {};
  }
  std::string command_bridge() const override { return "__bridge"; }

  // Waits until the n-th window is built, then reports its page loaded.
  WindowId load_page(WindowId n) {
    PageHook hook;
    {
      std::unique_lock lock(mutex_);
      // Waits until at least n windows exist, so a test may call `load_page` before the export
      // thread has built its window; after 60 s it gives up with a failure.
      if (!built_.wait_for(lock, 60s, [&] { return last_id_ >= n; })) {
        ADD_FAILURE() << "window " << n << " was never built";
        return n;
      }
      hook = hooks_[n];
    }
    // The hook is called outside the lock because it calls back into this host (for example
    // `eval_script`), which locks the same non-recursive mutex again.
    hook(*this, n);
    return n;
  }
  PageHook hook_of(WindowId n) {
    std::lock_guard lock(mutex_);
    return hooks_[n];
  }
  // Moves the held completion out under the lock and runs it outside, so the export's reaction can
  // use the host. Called with no PDF job pending, `done` is empty and calling it throws.
  void finish_pdf(PrintOutcome outcome) {
    std::function<void(PrintOutcome)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(pdf_done_);
      pdf_done_ = nullptr;
    }
    done(std::move(outcome));
  }
  std::vector<WindowId> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::pair<WindowId, std::string>> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<WindowId> printed() {
    std::lock_guard lock(mutex_);
    return printed_;
  }
  std::vector<fs::path> pdf_targets() {
    std::lock_guard lock(mutex_);
    return pdf_targets_;
  }

  // Set by a test before the export starts. Each one makes the matching host call fail with this
  // text.
  std::optional<std::string> build_error, print_error, pdf_error;

 private:
  std::mutex mutex_;
  std::condition_variable built_;
  std::optional<WindowId> open_;
  WindowId last_id_ = 0;
  std::map<WindowId, PageHook> hooks_;
  std::vector<WindowId> closed_, printed_;
  std::vector<std::pair<WindowId, std::string>> scripts_;
  std::vector<fs::path> pdf_targets_;
  std::function<void(PrintOutcome)> pdf_done_;
};

// The export's wait for the page: far beyond a busy machine's delay unless a
// test means to see it pass.
PrintConfig with_dir(std::optional<std::string> dir, std::chrono::milliseconds wait = 60s) {
  // `harness_save_dir` hands back `dir` on every call. The tests show that none, empty or blank
  // means the print dialog, and a folder means a PDF is written there.
  PrintConfig c;
  c.timings.wait = wait;
  c.harness_save_dir = [dir] { return dir; };
  return c;
}

std::future<PrintOutcome> start_export(FakeHost& host, PrintState& state, std::string html, std::string name,
                                       PrintConfig config = with_dir(std::nullopt)) {
  // The export blocks until the page reports ready or the wait ends, so it runs on its own thread.
  // `host` and `state` are captured by reference and must outlive the future.
  return std::async(std::launch::async,
                    [&host, &state, html, name, config] { return print_export_html(host, state, html, name, config); });
}

TEST(PrintScript, ExactText) {
  // Both arguments are already JSON literals and go in verbatim. The page polls `readyState` every
  // 100 ms, then sends `print_ready` with the trimmed body text length and the file name.
  EXPECT_EQ(print_script("\"<p>x</p>\"", "\"a.pdf\"", "__bridge"),
            "document.open();document.write(\"<p>x</p>\");document.close();(function wait() { if "
            "(document.readyState === 'complete') { var text = document.body ? (document.body.innerText || '') : ''; "
            "window.__bridge.invoke('print_ready', { contentLength: text.trim().length, fileName: \"a.pdf\" }); } "
            "else { setTimeout(wait, 100); } })();");
}

TEST(PrintExport, BlankHtmlOpensNoWindow) {
  FakeHost host;
  PrintState state;
  // An empty string, ASCII whitespace and a non-ASCII blank sequence are all refused before any
  // window is built, and `pending` stays false.
  for (const char* html : {"", "  \n\t", "\xe3\x80\x80"})
    EXPECT_EQ(print_export_html(host, state, html, "a.pdf"), std::unexpected(std::string("导出内容为空")));
  EXPECT_FALSE(host.print_window());
  EXPECT_FALSE(state.pending);
}

TEST(PrintExport, DocumentTravelsAsAJsonLiteralAndIsInjectedOnce) {
  FakeHost host;
  PrintState state;
  // Quotes, a backslash, a newline and a closing script tag: the expected script shows each one
  // escaped inside the JSON literal.
  const std::string html = "<p class=\"q\">a\\b\nc</script><script>alert(1)</script></p>";
  auto done = start_export(host, state, html, "dir/re:port.");
  host.load_page(1);
  host.load_page(1);  // a later load of the same window injects nothing
  const auto scripts = host.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, 1u);
  // The file name "dir/re:port." arrives as "dir_re_port": separators become underscores and the
  // trailing dot is dropped.
  EXPECT_EQ(scripts[0].second, print_script("\"<p class=\\\"q\\\">a\\\\b\\nc</script><script>alert(1)</script></p>\"",
                                            "\"dir_re_port\"", "__bridge"));
  // The page reports its text: the print dialog is asked for and the export succeeds at once.
  EXPECT_EQ(print_ready(host, state, 12, "dir/re:port.", with_dir(std::nullopt)), PrintOutcome{});
  EXPECT_EQ(done.get(), PrintOutcome{});
  EXPECT_EQ(host.printed(), std::vector<WindowId>{1});
  EXPECT_TRUE(host.closed().empty());  // stays open under the dialog
}

TEST(PrintExport, EmptyDocumentFailsAndClosesItsWindow) {
  FakeHost host;
  PrintState state;
  auto done = start_export(host, state, "<img src=x>", "a");
  host.load_page(1);
  // A content length of 0 ends both the page's call and the export with the same error, closes
  // window 1, and never prints.
  EXPECT_EQ(print_ready(host, state, 0, "a", with_dir(std::nullopt)), std::unexpected(std::string("打印内容为空")));
  EXPECT_EQ(done.get(), std::unexpected(std::string("打印内容为空")));
  EXPECT_EQ(host.closed(), std::vector<WindowId>{1});
  EXPECT_TRUE(host.printed().empty());
}

TEST(PrintExport, BlankHarnessFolderPrints) {
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t "}}) {
    FakeHost host;
    PrintState state;
    auto done = start_export(host, state, "<p>x</p>", "a", with_dir(dir));
    host.load_page(1);
    EXPECT_EQ(print_ready(host, state, 1, "a", with_dir(dir)), PrintOutcome{});
    EXPECT_EQ(done.get(), PrintOutcome{});
    EXPECT_EQ(host.printed().size(), 1u);
    EXPECT_TRUE(host.pdf_targets().empty());
  }
}

TEST(PrintExport, PrintDispatchFailureReachesTheExport) {
  FakeHost host;
  host.print_error = "no dialog";
  PrintState state;
  auto done = start_export(host, state, "<p>x</p>", "a");
  host.load_page(1);
  EXPECT_EQ(print_ready(host, state, 1, "a", with_dir(std::nullopt)),
            std::unexpected(std::string("打印失败：no dialog")));
  EXPECT_EQ(done.get(), std::unexpected(std::string("打印失败：no dialog")));
  EXPECT_EQ(host.closed(), std::vector<WindowId>{1});
}

TEST(PrintExport, PdfGoesToTheHarnessFolderAndTheExportWaitsForIt) {
  const fs::path dir = fakes::scratch("print/pdf") / "made" / "here";
  // The folder is padded with spaces. The expected target shows them trimmed, and " report/1 "
  // sanitised to "report_1".
  const auto config = with_dir("  " + platform::path_to_utf8(dir) + "  ");
  fs::create_directories(dir);
  fakes::spit(dir / "report_1", "earlier");
  FakeHost host;
  PrintState state;
  auto done = start_export(host, state, "<p>x</p>", "report:1", config);
  host.load_page(1);
  EXPECT_EQ(print_ready(host, state, 5, " report/1 ", config), PrintOutcome{});
  EXPECT_EQ(host.pdf_targets(), std::vector<fs::path>{dir / "report_1"});
  EXPECT_FALSE(fs::exists(dir / "report_1"));  // the earlier file is gone before the job starts
  // After `print_ready` succeeds the export is still pending, because it waits for the PDF job's
  // own outcome.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  host.finish_pdf({});
  EXPECT_EQ(done.get(), PrintOutcome{});
  EXPECT_TRUE(host.closed().empty());
}

TEST(PrintExport, PdfFolderIsCreatedWithItsParents) {
  const fs::path dir = fakes::scratch("print/pdf-new") / "a" / "b";
  const auto config = with_dir(platform::path_to_utf8(dir));
  FakeHost host;
  PrintState state;
  auto done = start_export(host, state, "<p>x</p>", "x.pdf", config);
  host.load_page(1);
  EXPECT_EQ(print_ready(host, state, 5, "x.pdf", config), PrintOutcome{});
  EXPECT_TRUE(fs::is_directory(dir));
  // A failed PDF job's text reaches the export unchanged, and its window is closed.
  host.finish_pdf(std::unexpected(std::string("PrintToPdf 失败：disk full")));
  EXPECT_EQ(done.get(), std::unexpected(std::string("PrintToPdf 失败：disk full")));
  EXPECT_EQ(host.closed(), std::vector<WindowId>{1});
}

TEST(PrintExport, PdfFailuresBeforeTheJobEndTheExportAtOnce) {
  const fs::path base = fakes::scratch("print/pdf-fail");
  fs::create_directories(base);
  fakes::spit(base / "file", "x");
  struct Case {
    std::string dir;
    std::optional<std::string> pdf_error;
    std::string want_prefix;
  };
  // The first case is a folder under a regular file, which cannot be created; the second is a host
  // that refuses to schedule the PDF job.
  const Case cases[] = {
      {platform::path_to_utf8(base / "file" / "sub"), std::nullopt, "创建打印保存目录失败："},
      {platform::path_to_utf8(base / "ok"), "no main thread", "PrintToPdf 调度失败：no main thread"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.pdf_error = c.pdf_error;
    PrintState state;
    const auto config = with_dir(c.dir);
    auto done = start_export(host, state, "<p>x</p>", "x", config);
    host.load_page(1);
    const auto ready = print_ready(host, state, 5, "x", config);
    ASSERT_FALSE(ready.has_value());
    EXPECT_TRUE(ready.error().starts_with(c.want_prefix)) << ready.error();
    // `print_ready` reports its own error, but the export ends at once with the not-ready message.
    EXPECT_EQ(done.get(), std::unexpected(std::string(kNotReady)));
  }
}

TEST(PrintExport, NewerExportSupersedesAndKeepsItsWindow) {
  FakeHost host;
  PrintState state;
  auto first = start_export(host, state, "<p>1</p>", "a");
  host.load_page(1);
  auto second = start_export(host, state, "<p>2</p>", "b");
  host.load_page(2);
  // Building window 2 supersedes the first export, which ends with the not-ready message.
  EXPECT_EQ(first.get(), std::unexpected(std::string(kNotReady)));
  // The second export closed the first window; the first one closed only its own.
  for (const WindowId w : host.closed()) EXPECT_EQ(w, 1u);
  EXPECT_EQ(host.print_window(), WindowId{2});
  EXPECT_EQ(print_ready(host, state, 3, "b", with_dir(std::nullopt)), PrintOutcome{});
  EXPECT_EQ(second.get(), PrintOutcome{});
  EXPECT_EQ(host.print_window(), WindowId{2});
}

TEST(PrintExport, NoReadyTimesOutAndClosesTheWindow) {
  FakeHost host;
  PrintState state;
  // The page is never loaded, so the 30 ms wait passes and window 1 is closed.
  EXPECT_EQ(print_export_html(host, state, "<p>x</p>", "a", with_dir(std::nullopt, 30ms)),
            std::unexpected(std::string(kNotReady)));
  EXPECT_EQ(host.closed(), std::vector<WindowId>{1});
}

// The window can finish loading after its export gave up: the hook then
// works through the host it is handed, never through the export's own.
TEST(PrintExport, PageHookOutlivesItsExport) {
  // The hook survives its host. Run against another host, it injects the script there for window
  // 1, through the host it is handed.
  PrintHost::PageHook hook;
  {
    FakeHost host;
    PrintState state;
    EXPECT_EQ(print_export_html(host, state, "<p>x</p>", "a", with_dir(std::nullopt, 30ms)),
              std::unexpected(std::string(kNotReady)));
    hook = host.hook_of(1);
  }
  FakeHost later;
  hook(later, 1);
  ASSERT_EQ(later.scripts().size(), 1u);
  EXPECT_EQ(later.scripts()[0].first, 1u);
}

TEST(PrintExport, BuildFailureIsReported) {
  FakeHost host;
  host.build_error = "label taken";
  PrintState state;
  // The host's build error comes back behind a fixed prefix.
  EXPECT_EQ(print_export_html(host, state, "<p>x</p>", "a", with_dir(std::nullopt, 30ms)),
            std::unexpected(std::string("创建打印窗口失败：label taken")));
}

TEST(PrintReady, WithoutWindowOrWithoutExport) {
  FakeHost host;
  PrintState state;
  // With no print window, `print_ready` fails and nothing is printed.
  EXPECT_EQ(print_ready(host, state, 3, "a", with_dir(std::nullopt)), std::unexpected(std::string("打印窗口不存在")));
  EXPECT_TRUE(host.printed().empty());
  // A window but no export waiting: it still prints; only the page hears of it.
  ASSERT_TRUE(host.build_print_window([](PrintHost&, WindowId) {}).has_value());
  EXPECT_EQ(print_ready(host, state, 3, "a", with_dir(std::nullopt)), PrintOutcome{});
  EXPECT_EQ(host.printed(), std::vector<WindowId>{1});
}

}  // namespace
}  // namespace vdesk::gui
