// What both backends' applications share: the context and configuration,
// the two worker pools, the exit code, the windows by label with the
// bridge's events to all of them, the set-up step and a second start's
// hand-over. A backend adds how its windows are made, its loop and its tray.
#pragma once
#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_text.h"
#include "gui/shell/bridge.h"
#include "gui/shell/shell.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::shell {

// This start as a running instance is told of it.
struct StartRequest {
  std::vector<std::string> args;
  std::string cwd;
};
StartRequest this_start();

// Self is the backend's application; W its window, made as W(Self&, label),
// set up by W::create(options), and running an event script in its page by
// W::emit(script). Self::end_loop() ends the event loop (main thread).
// Self's destructor calls stop_workers() first: a command still running
// may call back into the application, which must then still be a Self.
template <class Self, class W>
class BackendApp : public App {
 public:
  BackendApp(varnimoth::app_context::AppContext context, ShellConfig config)
      : context_(std::move(context)), config_(std::move(config)) {
    async_.emplace(kAsyncWorkers);
    blocking_.emplace(kBlockingThreads);
  }

  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) override {
    if (windows_.contains(options.label))
      return std::unexpected("a window labelled " + options.label + " already exists");
    auto window = std::make_shared<W>(static_cast<Self&>(*this), options.label);
    windows_.emplace(options.label, window);
    if (auto made = window->create(options); !made) {
      windows_.erase(options.label);
      return std::unexpected(made.error());
    }
    return window;
  }
  std::shared_ptr<Window> get_window(std::string_view label) override { return find(label); }

  void emit_all(std::string_view event, std::string_view payload_json) override {
    run_on_main_thread([this, script = event_script(event, payload_json)] {
      for (auto& [label, window] : windows_) window->emit(script);
    });
  }
  void exit(int code) override {
    exit_code_.store(code);
    run_on_main_thread([] { Self::end_loop(); });
  }

  const varnimoth::app_context::AppContext& context() const override { return context_; }
  ManagedState& state() override { return config_.state; }
  WorkerPool& async_workers() override { return *async_; }
  WorkerPool& blocking_pool() override { return *blocking_; }

  const ShellConfig& config() const { return config_; }
  void window_event(Window& window, WindowEvent& event) {
    if (config_.on_window_event) config_.on_window_event(window, event);
  }
  // Main thread: a later start's arguments to the configured handler.
  void second_start(StartRequest start) {
    if (config_.on_second_instance) config_.on_second_instance(*this, std::move(start.args), std::move(start.cwd));
  }

  // The set-up step as the loop's first work: its error ends the loop and
  // is kept for loop_outcome.
  void setup_step() {
    if (!config_.setup) return;
    if (auto done = config_.setup(*this); !done) {
      setup_error_ = done.error();
      Self::end_loop();
    }
  }
  // Main thread: what the pages' engines report, to the configured handlers.
  // The line is written as given: its outside texts are escaped already.
  void log(std::string_view line) {
    platform::print_log_line(line);
    if (config_.log) config_.log(line);
  }
  void new_window_requested(Window& from, std::string url) {
    if (config_.on_outside_link)
      config_.on_outside_link(*this, &from, OutsideLink{OutsideLink::Kind::new_window, std::move(url)});
    else
      log("refused a new window for " + loggable_url(url) + ": nothing opens new windows");
  }
  void page_failed(Window& window, std::string error) {
    if (config_.on_page_failed)
      config_.on_page_failed(*this, window, std::move(error));
    else
      log("the page of the window " + window.label() + " could not be made: " + escape_log_text(error));
  }
  // What run() returns once the loop has ended.
  std::expected<int, std::string> loop_outcome() const {
    if (setup_error_) return std::unexpected(*setup_error_);
    return exit_code_.load();
  }

 protected:
  static constexpr std::size_t kAsyncWorkers = 16;
  static constexpr std::size_t kBlockingThreads = 16;

  std::shared_ptr<W> find(std::string_view label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // Takes the window out of the registry; the caller decides when it goes.
  std::shared_ptr<W> take(std::string_view label) {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    auto window = it->second;
    windows_.erase(it);
    return window;
  }
  template <class F>
  void each_window(F&& f) {
    for (auto& [label, window] : windows_) f(*window);
  }
  void close_windows() { windows_.clear(); }
  // Lets the pools' queued work finish and joins their threads.
  void stop_workers() {
    blocking_.reset();
    async_.reset();
  }

 private:
  varnimoth::app_context::AppContext context_;
  ShellConfig config_;
  std::optional<WorkerPool> async_;
  std::optional<WorkerPool> blocking_;
  std::map<std::string, std::shared_ptr<W>, std::less<>> windows_;
  std::optional<std::string> setup_error_;
  std::atomic<int> exit_code_{0};
};

}  // namespace vdesk::shell
