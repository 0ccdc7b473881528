/*
 * Runs the self-update commands: status, check, download and apply. Each receives a SelfUpdateDeps
 * bundle of functions, so the environment, the local daemon probe, the clock and the update
 * manager can be replaced. The feed URL comes from an environment override or from the daemon's
 * server URL and build id. Each command opens a manager, checks or downloads, and returns JSON
 * text or an error message. Apply needs an already downloaded update, holds the lifecycle lock,
 * stops the daemon and waits until it is down, then leaves the installation to the updater after
 * this process exits.
 */
#include "gui/update_commands.h"

#include "common/json.h"
#include "common/text.h"
#include "gui/daemon_runner.h"
#include "gui/dispatcher.h"
#include "gui/lifecycle_lock.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

// The user-facing messages for a missing feed, an invalid feed and an unsupported build.
constexpr const char* kMissing = "没有读到服务器地址，暂时无法检查更新";
constexpr const char* kInvalid = "更新源地址无效，无法检查更新";
constexpr const char* kDevBuild = "当前是开发构建，不能自动更新";

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Binds each dependency to the real platform call; both manager openers capture the program path
// by value.
SelfUpdateDeps installed_self_update_deps(const std::filesystem::path& program) {
  SelfUpdateDeps d;
  d.get_env = [](std::string_view name) { return platform::get_env(name); };
  d.inspect_local_daemon = [] { return gui::inspect_local_daemon(); };
  d.daemon_installed = [] { return gui::daemon_installed(); };
  d.run_daemon_action = [](const std::vector<std::string>& args, const std::string& label) {
    return gui::run_daemon_action(args, label);
  };
  d.daemon_task_state = [] { return gui::daemon_task_state(); };
  d.lock_lifecycle = [] { return lock_lifecycle(); };
  d.open_manager = [program] { return update::open_update_manager(program); };
  d.open_feed_manager = [program](const std::string& url) {
    return update::open_update_manager(program, update::FeedSource{url, platform::make_http_client()});
  };
  d.pid = platform::current_pid();
  return d;
}

SelfUpdateDeps installed_self_update_deps() {
  // When the executable path cannot be read, an empty path is passed on.
  return installed_self_update_deps(platform::current_exe_path().value_or(std::filesystem::path()));
}

std::expected<void, FeedError> check_feed_url(std::string_view url) {
  const std::string lower = ascii_lower(trim_unicode(url));
  // Blanks and control bytes inside would have the download reach another
  // address than the one shown and checked.
  if (has_control_or_space(lower)) return std::unexpected(FeedError{"invalid", kInvalid});
  if (lower.starts_with("http://") || lower.starts_with("https://")) return {};
  return std::unexpected(FeedError{"invalid", kInvalid});
}

std::expected<std::string, FeedError> update_feed_url(const SelfUpdateDeps& deps) {
  // A non-blank override always wins; a blank one falls through to the daemon probe.
  if (const auto env = deps.get_env("VARNIMOTH_DESKTOP_UPDATE_URL")) {
    const auto trimmed = trim_unicode(*env);
    if (!trimmed.empty()) {
      if (auto ok = check_feed_url(trimmed); !ok) return std::unexpected(ok.error());
      return std::string(without_trailing_slashes(trimmed));
    }
  }
  const auto probe = deps.inspect_local_daemon();
  const auto server = probe.server_url ? trim_unicode(*probe.server_url) : std::string_view();
  const auto build = probe.build_id ? trim_unicode(*probe.build_id) : std::string_view();
  // Both the server URL and the build id are needed; missing either gives kind "missing".
  if (server.empty() || build.empty()) return std::unexpected(FeedError{"missing", kMissing});
  std::string url = std::string(without_trailing_slashes(server)) + "/dl/" + std::string(build);
  if (auto ok = check_feed_url(url); !ok) return std::unexpected(ok.error());
  return url;
}

// Opens without a feed, which is enough to read versions and to apply an update already
// downloaded.
ManagerResult open_update_manager(const SelfUpdateDeps& deps) { return deps.open_manager(); }

ManagerResult open_feed_update_manager(const SelfUpdateDeps& deps) {
  auto url = update_feed_url(deps);
  if (!url) return std::unexpected(url.error().message);
  return deps.open_feed_manager(*url);
}

// Always returns a JSON object: a manager that cannot open is reported as unsupported, and a feed
// error appears in feedReason and feedErrorKind rather than as a failure.
std::string update_status(const SelfUpdateDeps& deps) {
  json::ObjectWriter w;
  auto manager = open_update_manager(deps);
  if (!manager) {
    w.string("currentVersion", "").null("pendingVersion").boolean("supported", false).string("reason", kDevBuild);
    w.boolean("feedConfigured", false).null("feedReason").null("feedErrorKind");
    return w.finish();
  }
  const auto feed = update_feed_url(deps);
  w.string("currentVersion", (*manager)->current_version());
  w.string_or_null("pendingVersion", (*manager)->pending_version());
  w.boolean("supported", true).null("reason").boolean("feedConfigured", feed.has_value());
  if (feed) {
    w.null("feedReason").null("feedErrorKind");
  } else {
    w.string("feedReason", feed.error().message).string("feedErrorKind", feed.error().kind);
  }
  return w.finish();
}

std::expected<std::string, std::string> update_check(const SelfUpdateDeps& deps) {
  auto manager = open_feed_update_manager(deps);
  if (!manager) return std::unexpected(manager.error());
  auto found = (*manager)->check();
  if (!found) return std::unexpected(found.error());
  json::ObjectWriter w;
  // availableVersion is null when the check finds nothing newer.
  w.string_or_null("availableVersion", *found ? std::optional((*found)->version) : std::nullopt);
  return w.finish();
}

std::expected<std::string, std::string> update_download(const SelfUpdateDeps& deps) {
  auto manager = open_feed_update_manager(deps);
  if (!manager) return std::unexpected(manager.error());
  auto found = (*manager)->check();
  if (!found) return std::unexpected(found.error());
  // Nothing newer is an error here, since there is nothing to download.
  if (!*found) return std::unexpected(std::string("已是最新版本"));
  if (auto r = (*manager)->download(**found); !r) return std::unexpected(r.error());
  json::ObjectWriter w;
  w.string("version", (*found)->version);
  return w.finish();
}

std::expected<std::string, std::string> update_apply(const SelfUpdateDeps& deps) {
  auto manager = open_update_manager(deps);
  if (!manager) return std::unexpected(manager.error());
  if (!(*manager)->pending_version()) return std::unexpected(std::string("还没有下载更新，请先下载"));
  // The lock object lives until the function returns, so the daemon stop and the handoff both
  // happen under it.
  auto lock = deps.lock_lifecycle();
  if (!lock) return std::unexpected(lock.error());

  if (deps.inspect_local_daemon().configured && deps.daemon_installed()) {
    if (auto stopped = deps.run_daemon_action({"daemon", "stop"}, "停止"); !stopped)
      return std::unexpected(stopped.error());
    // Down means: the probe no longer healthy and a task state read that is not "Running".
    const auto deadline = deps.clock.now() + deps.timings.stop_deadline;
    for (;;) {
      const bool healthy = deps.inspect_local_daemon().status_ok;
      const auto task = deps.daemon_task_state();
      // Down needs both signs: a successful task-state read other than "Running", and a failing
      // health probe; a failed read keeps waiting. The settle pause follows.
      if (task && *task != "Running" && !healthy) {
        deps.clock.sleep(deps.timings.settle);
        break;
      }
      // The deadline is checked after each probe, so at least one probe always runs even with a
      // zero deadline.
      if (deps.clock.now() >= deadline) return std::unexpected(std::string("接入器没有在 15 秒内停止，安装已取消"));
      deps.clock.sleep(deps.timings.stop_poll);
    }
  }
  // The pid is given so the updater acts after this process has exited.
  if (auto r = (*manager)->apply_after_exit(deps.pid); !r) return std::unexpected(r.error());
  // The literal JSON null the page receives as its answer.
  return std::string("null");
}

}  // namespace vdesk::gui

namespace vdesk::gui {

void install_update_commands(CommandRegistry& commands, std::function<SelfUpdateDeps()> deps) {
  // Turns each command's result into a record reply or an error reply.
  const auto reply = [](std::expected<std::string, std::string> r) {
    return r ? CommandOutcome::record(std::move(*r)) : CommandOutcome::error(std::move(r.error()));
  };
  commands.set_body("update_status",
                    [deps](const CommandArgs&) { return CommandOutcome::record(update_status(deps())); });
  commands.set_body("update_check", [deps, reply](const CommandArgs&) { return reply(update_check(deps())); });
  commands.set_body("update_download", [deps, reply](const CommandArgs&) { return reply(update_download(deps())); });
  commands.set_body("update_apply", [deps](const CommandArgs& args) {
    auto r = update_apply(deps());
    if (!r) return CommandOutcome::error(std::move(r.error()));
    // The updater applies the update once this process has ended: the program
    // ends as the user asked ("install and restart"), once the page has its
    // answer. Queued behind the answer on the main thread; no quit marker and
    // no change to the autostart value, which the updater points at the new copy.
    return CommandOutcome::null().then([&app = args.app()] { app.exit(0); });
  });
}

}  // namespace vdesk::gui
