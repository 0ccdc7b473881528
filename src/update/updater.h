// The updater's work: apply a pending update once the program has ended,
// install a first copy, uninstall. Every change that a reader of the
// installation could see half done is made in a new folder first and becomes
// real by one atomic rewrite of the manifest, so a stop at any point leaves
// the old copy or the new one complete; the next run finishes or drops the job.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace vdesk::update {

struct UpdaterContext {
  std::filesystem::path installation;  // the updater's own folder
  std::filesystem::path extension;     // of executables: ".exe" or empty
  // Called after each step with its name; tests end the process there.
  std::function<void(std::string_view step)> step = [](std::string_view) {};
  // How long a new copy has to show that it runs, and how often that is looked at.
  std::chrono::milliseconds confirm_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds confirm_poll{250};
  Clock clock{};
};

// Waits for `wait_pid` to end, then swaps the pending copy in, runs the
// after-update hook of the new copy and starts it. The previous copy stays
// until the new one shows that it runs (confirm_running_copy); one that ends
// or does not come up in time is rolled back to the previous copy, which is
// started instead. Either way the autostart value then names the current
// copy. A run after an interrupted one finishes that one first. Exit code of
// the updater: 0 once updated.
int updater_apply(const UpdaterContext& ctx, std::uint32_t wait_pid);

// A first install of the program folder `source` (the program and its daemon/)
// into ctx.installation; places `updater` beside the copy and runs the
// after-install hook, then starts the program.
int updater_install(const UpdaterContext& ctx, const std::filesystem::path& source, const std::string& version,
                    const std::string& app_id, const std::filesystem::path& updater);

// Runs the before-uninstall hook, then removes the installation.
int updater_uninstall(const UpdaterContext& ctx);

// The updater's command line: `apply --wait PID`, `install --source DIR
// --version V --target DIR [--app-id ID]`, `uninstall`.
int updater_main(const std::vector<std::string>& args, std::function<void(std::string_view)> step);

}  // namespace vdesk::update
