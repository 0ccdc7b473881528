// Self-update commands of the window: where the release feed is, when
// updating is refused, and how the connector is brought down before the
// program's files are replaced. The install/update layer does the rest.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "connector/status_probe.h"
#include "update/update_manager.h"

namespace vdesk::gui {

struct FeedError {
  std::string kind;     // "missing" or "invalid"
  std::string message;  // shown to the user
  bool operator==(const FeedError&) const = default;
};

struct SelfUpdateTimings {
  std::chrono::milliseconds stop_deadline{15000};
  std::chrono::milliseconds stop_poll{250};
  std::chrono::milliseconds settle{1500};
};

using ManagerResult = std::expected<std::unique_ptr<update::UpdateManager>, std::string>;

// What the commands use of the rest of the window, passed in so the
// connector side and the clock can be replaced.
struct SelfUpdateDeps {
  std::function<std::optional<std::string>(std::string_view)> get_env;
  std::function<connector::DaemonStatusProbe()> inspect_local_daemon;
  // False only when the connector's program is known to be missing: then there is nothing to stop.
  std::function<bool()> daemon_installed = [] { return true; };
  std::function<std::expected<std::string, std::string>(const std::vector<std::string>& args, const std::string& label)>
      run_daemon_action;
  std::function<std::optional<std::string>()> daemon_task_state;
  // A token that holds the lifecycle lock until it is destroyed, or
  // "lifecycle lock poisoned" (gui/lifecycle_lock.h).
  std::function<std::expected<std::shared_ptr<void>, std::string>()> lock_lifecycle;
  std::function<ManagerResult()> open_manager;
  std::function<ManagerResult(const std::string& feed_url)> open_feed_manager;
  Clock clock;
  std::uint32_t pid = 0;
  SelfUpdateTimings timings;
};

// The layer's manager for the running program (or for `program`, another
// installed copy), the process's own id, the real clock and environment, and
// the window's connector: its probe, commands and lifecycle lock.
SelfUpdateDeps installed_self_update_deps();
SelfUpdateDeps installed_self_update_deps(const std::filesystem::path& program);

// Trimmed, an http or https URL with no control byte, space or DEL inside.
std::expected<void, FeedError> check_feed_url(std::string_view url);
std::expected<std::string, FeedError> update_feed_url(const SelfUpdateDeps& deps);
ManagerResult open_update_manager(const SelfUpdateDeps& deps);
ManagerResult open_feed_update_manager(const SelfUpdateDeps& deps);

// Replies as JSON text; errors as the text to send.
std::string update_status(const SelfUpdateDeps& deps);
std::expected<std::string, std::string> update_check(const SelfUpdateDeps& deps);
std::expected<std::string, std::string> update_download(const SelfUpdateDeps& deps);
std::expected<std::string, std::string> update_apply(const SelfUpdateDeps& deps);

class CommandRegistry;
// Puts the four bodies in the dispatcher's registry; `deps` is called once per
// command call.
void install_update_commands(CommandRegistry& commands, std::function<SelfUpdateDeps()> deps);

}  // namespace vdesk::gui
