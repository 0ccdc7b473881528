// An in-process shell for the window logic: windows and a tray that record
// every request, a monitor chosen by the test, pools that run for real.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/shell.h"
#include "varnimoth/app_context/app_context.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace gui_tests {

using namespace vdesk;

// Only the label and visibility are set; every other option keeps its default.
inline shell::WindowOptions opts(std::string label, bool visible = true) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.visible = visible;
  return o;
}

// Every request appends its name to requests. When fail_requests is set, the request returns
// "refused", but the state change (visibility, size, position, maximized) has already been
// applied.
class FakeWindow : public shell::Window {
 public:
  // options is initialized first because it is declared first. The parameter has been moved from
  // by then, so visible must read this->options.
  explicit FakeWindow(shell::WindowOptions options) : options(std::move(options)), visible(this->options.visible) {}

  const std::string& label() const override { return options.label; }
  shell::Result unminimize() override { return record("unminimize"); }
  shell::Result show() override {
    visible = true;
    return record("show");
  }
  shell::Result hide() override {
    visible = false;
    return record("hide");
  }
  shell::Result set_focus() override { return record("focus"); }
  shell::Result maximize() override {
    maximized = true;
    return record("maximize");
  }
  shell::Result set_size(shell::LogicalSize s) override {
    size = s;
    return record("size");
  }
  shell::Result set_min_size(shell::LogicalSize s) override {
    min_size = s;
    return record("min_size");
  }
  shell::Result set_position(shell::LogicalPosition p) override {
    position = p;
    return record("position");
  }
  shell::Result close() override { return record("close"); }
  std::expected<bool, std::string> is_visible() const override { return visible; }
  std::expected<bool, std::string> is_maximized() const override { return maximized; }
  // Both monitor queries return whatever the test stored, including an error value, and start as
  // an empty optional.
  std::expected<std::optional<shell::Monitor>, std::string> current_monitor() const override { return current; }
  std::expected<std::optional<shell::Monitor>, std::string> primary_monitor() const override { return primary; }
  shell::Result eval(std::string_view) override { return record("eval"); }
  shell::Result print() override { return record("print"); }
  // Page-load handlers are dropped and never called.
  void on_page_load(std::function<void(shell::Window&, const shell::PageLoad&)>) override {}
  // The work runs at once with a default-constructed webview handle; the call is not recorded and
  // cannot fail.
  shell::Result with_webview(std::function<void(shell::NativeWebview)> work) override {
    work({});
    return {};
  }

  shell::WindowOptions options;
  bool visible;
  bool maximized = false;
  bool fail_requests = false;
  std::optional<shell::LogicalSize> size;
  std::optional<shell::LogicalSize> min_size;
  std::optional<shell::LogicalPosition> position;
  std::expected<std::optional<shell::Monitor>, std::string> current = std::optional<shell::Monitor>();
  std::expected<std::optional<shell::Monitor>, std::string> primary = std::optional<shell::Monitor>();
  std::vector<std::string> requests;

 private:
  shell::Result record(std::string what) {
    requests.push_back(std::move(what));
    if (fail_requests) return std::unexpected(std::string("refused"));
    return {};
  }
};

// A shell whose windows, tray, events and exit requests are kept as public fields for tests to
// inspect. The context is built from the fixture descriptor, and the async and blocking pools each
// have size 4 and run tasks for real.
class FakeApp : public shell::App {
 public:
  FakeApp()
      : context_(varnimoth::app_context::build_app_context(varnimoth::app_context::fixture_web_descriptor())),
        async_(4),
        blocking_(4) {}

  // New windows take next_primary and next_current as their monitors. A window with an existing
  // label replaces the old entry in the map.
  std::expected<std::shared_ptr<shell::Window>, std::string> create_window(
      const shell::WindowOptions& options) override {
    if (fail_window) return std::unexpected(std::string("no window for you"));
    auto w = std::make_shared<FakeWindow>(options);
    w->primary = next_primary;
    w->current = next_current;
    windows[options.label] = w;
    return w;
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    const auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  shell::Result create_tray(const shell::TrayOptions& options) override {
    if (fail_tray) return std::unexpected(std::string("no tray for you"));
    tray = options;
    return {};
  }
  // Only events is locked, because pool threads may emit while the test reads; the other fields
  // are unguarded.
  void emit_all(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::string(payload));
  }
  // Work runs inline on the caller's thread, with no queue.
  void run_on_main_thread(std::function<void()> work) override { work(); }
  // Records the code and sets the flag; nothing stops the process.
  void exit(int code) override {
    exit_code = code;
    exit_requested = true;
  }
  const varnimoth::app_context::AppContext& context() const override { return context_; }
  shell::ManagedState& state() override { return state_; }
  shell::WorkerPool& async_workers() override { return async_; }
  shell::WorkerPool& blocking_pool() override { return blocking_; }

  // at throws for an unknown label.
  FakeWindow& window(const std::string& label) { return *windows.at(label); }

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::optional<shell::TrayOptions> tray;
  std::optional<shell::Monitor> next_primary;
  std::optional<shell::Monitor> next_current;
  bool fail_window = false;
  bool fail_tray = false;
  std::optional<int> exit_code;
  std::atomic<bool> exit_requested{false};  // for a thread that waits for the exit
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;

 private:
  varnimoth::app_context::AppContext context_;
  shell::ManagedState state_;
  // The pools are declared last, so they are destroyed first, while state_ and context_ still
  // exist for tasks that finish during teardown.
  shell::WorkerPool async_;
  shell::WorkerPool blocking_;
};

}  // namespace gui_tests
