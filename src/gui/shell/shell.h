// Our webview shell: windows by label hosting web pages, a tray icon, a
// single-instance guard, managed state, worker pools and the page bridge
// through which a page calls the program's commands. One header; each
// platform has a backend (gtk/ on Linux, win32/ on Windows) that implements
// App and Window and the build step at the bottom, on the parts they share
// (backend_app.h, bridge.h).
//
// Threads: everything that touches a window or the tray runs on the shell's
// main thread (handlers are called there). From any other thread, go through
// App::run_on_main_thread. emit_all, run_on_main_thread, exit and the pools
// may be used from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gui/shell/rgba_image.h"
#include "gui/shell/worker_pool.h"
#include "varnimoth/app_context/app_context.h"

namespace vdesk::shell {

using Result = std::expected<void, std::string>;

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// A monitor's work area (the screen without task bars), in physical pixels,
// and its scale factor: logical = physical / scale.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1;
};

// What a window shows: a page of the program's own origin (the embedded web
// UI, by path such as "index.html") or an outside address.
struct WebviewUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;
  static WebviewUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

struct WindowOptions {
  std::string label;
  std::string title;
  WebviewUrl url = WebviewUrl::app("index.html");
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool centered = false;
  bool visible = true;
  // Extra command-line arguments for the window's browser engine.
  std::optional<std::string> additional_browser_args;
  // The program writes the page's document itself (an export): the frames it
  // embeds show that document's content, not the program's pages.
  bool document_written_by_program = false;
};

// A window event as the window-event handler sees it.
struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind;
  // Only meaningful for close_requested: the handler cancels the close.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct PageLoad {
  enum class Stage { started, finished };
  Stage stage;
  std::string url;
};

// The platform's own webview object, for work the layer has no call for:
// WebKitWebView* on GTK, ICoreWebView2Controller* on Windows.
struct NativeWebview {
  void* handle = nullptr;
};

class App;

// A top-level window with one webview, found by its label. Every request can
// fail; callers that do not care ignore the result. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result unminimize() = 0;
  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual Result set_focus() = 0;
  virtual Result maximize() = 0;
  virtual Result set_size(LogicalSize size) = 0;
  virtual Result set_min_size(LogicalSize size) = 0;
  virtual Result set_position(LogicalPosition position) = 0;
  // Asks the window to close, as the user's close button does: the
  // window-event handler sees a close request and may cancel it.
  virtual Result close() = 0;

  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<bool, std::string> is_maximized() const = 0;

  // The monitor the window is on / the primary monitor; nullopt when there is none.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;

  // Runs a script in the top page, not waiting for it.
  virtual Result eval(std::string_view script) = 0;
  // The page's own print ("window.print()").
  virtual Result print() = 0;
  // Called at every start and finish of a page load in this window.
  virtual void on_page_load(std::function<void(Window&, const PageLoad&)> hook) = 0;
  // Runs `work` with the platform webview, on the main thread.
  virtual Result with_webview(std::function<void(NativeWebview)> work) = 0;

  // Loads another address in the webview.
  virtual Result navigate(std::string_view url) { return std::unexpected(unsupported_text()); }
  // Starts a snapshot of the page's visible region; `done` gets it as RGBA,
  // or the error text shown to the page, later on the main thread. Error:
  // the snapshot could not be started.
  virtual Result capture_visible(std::function<void(std::expected<RgbaImage, std::string>)> done) {
    return std::unexpected(unsupported_text());
  }
  // Starts writing the page to `target` as a PDF of A4 pages with 20 mm
  // margins, with no dialog; `done` gets the outcome later on the main
  // thread (error: the text shown to the page). Error: not started.
  virtual Result print_to_pdf(const std::filesystem::path& target, std::function<void(Result)> done) {
    return std::unexpected(unsupported_text());
  }
  // Tells the user of a failure of something this window started, in a
  // small message of the window that they close; the program goes on.
  virtual Result show_error(std::string_view text) { return std::unexpected(unsupported_text()); }

 protected:
  static std::string unsupported_text() { return "not supported by this window shell"; }
};

// ---- tray -------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

struct TrayIcon {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TrayOptions {
  std::vector<MenuItem> menu;
  std::string tooltip;
  std::optional<TrayIcon> icon;
  std::function<void(App&, std::string_view item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// ---- page bridge --------------------------------------------------------------

// What a command call replies, exactly once: a JSON value, raw bytes (they
// cross to the page as bytes), or an error, itself a JSON value (a string, or
// an object for the commands whose errors are records).
struct ReplyPayload {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::error;
  std::string json;  // json and error
  std::vector<std::uint8_t> bytes;

  static ReplyPayload ok_json(std::string json) { return {Kind::json, std::move(json), {}}; }
  static ReplyPayload ok_bytes(std::vector<std::uint8_t> bytes) { return {Kind::bytes, {}, std::move(bytes)}; }
  static ReplyPayload error_json(std::string json) { return {Kind::error, std::move(json), {}}; }
  static ReplyPayload error_text(std::string_view text);
};

// The reply channel of one call. The first send wins; a channel dropped
// without a send answers with an error naming the command, so a call is
// never left without an answer. Copies share the one channel; any thread.
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, std::function<void(ReplyPayload)> deliver);
  // False when the call had already been answered.
  bool send(ReplyPayload payload) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from a page: `invoke(name, args)`.
struct Invoke {
  std::string command;
  std::string page_url;  // full address of the calling page
  std::string window_label;
  std::string webview_label;
  // The arguments as JSON text, or raw bytes when the page sent bytes.
  std::variant<std::string, std::vector<std::uint8_t>> args;
  std::weak_ptr<Window> window;
  Responder responder;
};

// ---- managed state ------------------------------------------------------------

// One shared value per type, registered before the shell is built.
class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(ManagedState&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    values_ = std::move(other.values_);
  }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  // nullptr when no value of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- the application ------------------------------------------------------------

class App {
 public:
  virtual ~App() = default;

  // Main thread. Fails when the label is taken or the platform refuses.
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) = 0;
  // Main thread. nullptr when no window has that label.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Main thread. The tray lives until the application exits.
  virtual Result create_tray(const TrayOptions& options) = 0;

  // Any thread: `payload_json` to every page's listeners of `event`.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
  // Any thread: queues `work` for the main thread.
  virtual void run_on_main_thread(std::function<void()> work) = 0;
  // Any thread: ends the event loop; the process ends with `code`.
  virtual void exit(int code) = 0;

  virtual const varnimoth::app_context::AppContext& context() const = 0;
  virtual ManagedState& state() = 0;
  // Command bodies that run to their end on a worker.
  virtual WorkerPool& async_workers() = 0;
  // Long waits (elevation, installs, print and capture waits).
  virtual WorkerPool& blocking_pool() = 0;

  // Main thread: the native save dialog offering `proposed_name`, with no
  // owner window; none when the user cancels or it cannot be shown.
  virtual std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name) {
    return std::nullopt;
  }
  // The same dialog, transient and modal for `owner` (the window that asked)
  // and sized to fit its monitor.
  virtual std::optional<std::filesystem::path> choose_save_path_for(Window& owner, const std::string& proposed_name) {
    return choose_save_path(proposed_name);
  }
};

// ---- what pages start outside the bridge ----------------------------------------------

// A download the engine started in a window: a link with a "download"
// attribute, or a response the page does not show.
struct EngineDownload {
  std::string url;
  std::string suggested_name;  // the engine's proposal; may be empty
  int http_status = 0;         // the response's HTTP status; 0 when there is none
};

// Where a download's body goes: `part` while it arrives, `target` once whole.
struct DownloadPlace {
  std::filesystem::path target;
  std::filesystem::path part;
};

// An address a page sends out of its window: a new window it asked for
// (target="_blank", window.open), or a mail link for the system's handler.
struct OutsideLink {
  enum class Kind { new_window, mail };
  Kind kind = Kind::new_window;
  std::string url;
};

// The engine's developer tools: on in debug builds; in release builds only
// when VARNIMOTH_DESKTOP_DEVTOOLS is "1".
bool devtools_enabled();
bool devtools_enabled(bool release, const std::optional<std::string>& variable);
// Built with NDEBUG.
bool release_build();

// ---- building and running ---------------------------------------------------------

struct ShellConfig {
  ManagedState state;
  // In the running instance, when the shell is started again for the same
  // application identifier: the second start's arguments and working folder.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Once, on the main thread, when the event loop is ready. An error is fatal.
  std::function<Result(App&)> setup;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // Every admitted page call; false when no command of that name exists.
  std::function<bool(App&, Invoke&)> on_command;
  // A line for the program's log (what a page engine met: a browser process
  // that ended, a refused popup); the shell echoes it on standard error.
  std::function<void(std::string_view line)> log;
  // A window's page engine could not be made, or made again after its
  // browser ended: the window stays blank. Empty: only logged.
  std::function<void(App&, Window&, std::string error)> on_page_failed;

  // Main thread. Where a download the engine started goes (`from`: the window
  // whose page started it, if any); none cancels it and nothing is written.
  // Without this hook such downloads are cancelled.
  std::function<std::optional<DownloadPlace>(App&, Window* from, const EngineDownload&)> on_download;
  // Main thread, once for each download placed by on_download, when the
  // engine is done: the body is whole in `part`, or the error (a cancel too).
  // `from`: the window that started it, while it is there. A quit cancels
  // the downloads under way without it: the shell removes their part files.
  std::function<void(App&, Window* from, const EngineDownload&, const DownloadPlace&, Result body)> on_download_done;
  // Main thread. The page's window stays as it is; without this hook the
  // address is dropped.
  std::function<void(App&, Window* from, const OutsideLink&)> on_outside_link;
  // Main thread. An address that a window of outside pages did not load (a
  // refused port or scheme, an unreachable server) and why; the window shows
  // the failure itself.
  std::function<void(App&, Window* from, const std::string& url, const std::string& reason)> on_link_refused;

  // The engine's developer tools, and the engine's whole context menu in the
  // program's own pages (with Back, Forward, Stop and Reload).
  bool developer_tools = devtools_enabled();
  bool browser_menu = !release_build();
};

struct Built {
  std::unique_ptr<App> app;  // null when handed over
  // Another instance runs for the same identifier and has been given this
  // start's arguments: the process should end with code 0.
  bool handed_over = false;
};

// Starts the shell with the context (implemented by the backend). The
// single-instance guard acts here, before any window exists.
std::expected<Built, std::string> build(varnimoth::app_context::AppContext context, ShellConfig config);

// Runs the set-up step and then the event loop on the calling (main) thread
// until App::exit: the exit code, or the set-up step's error.
std::expected<int, std::string> run(App& app);

// ---- shared by the backends ----------------------------------------------------

// The permission check and the command handler for one page call: a refused
// call gets "Command <name> not allowed by ACL", an unknown one
// "Command <name> not found".
void route_invoke(App& app, const ShellConfig& config, std::string_view app_origin, Invoke call);

}  // namespace vdesk::shell
