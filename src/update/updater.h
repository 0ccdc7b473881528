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

#include "common/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "update/program_end.h"

namespace vdesk::update {

struct UpdaterContext {
  std::filesystem::path installation;  // the updater's own folder
  std::filesystem::path extension;     // of executables: ".exe" or empty
  // The copy of each file an install or an update places; a test puts a full disk here.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy_file =
      platform::copy_file;
  // The removal of each entry an uninstall takes away, and of the downloads
  // and stray copies an apply drops; a test holds one here.
  std::function<std::error_code(const std::filesystem::path& entry)> remove_tree = platform::remove_tree;
  // Whether something holds a file of an entry an uninstall would take away.
  std::function<std::optional<std::pair<std::filesystem::path, std::error_code>>(const std::filesystem::path& entry)>
      held_file_in = platform::held_file_in;
  // Moves a file to a new name; a test makes the temporary folder another volume here.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move_file =
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return platform::replace_file(from, to);
      };
  // How long the running program has to end before an uninstall changes anything.
  ProgramEndTimings program_end{};
  // How long an apply lets the program end by itself (it does once its
  // answer has reached the page) before it asks it to, as program_end says.
  std::chrono::milliseconds program_end_grace{std::chrono::seconds(30)};
  // How long each program the updater runs and waits for may take: one still
  // running then is ended with what it started, its end is logged, and the
  // work goes on as after a run that failed. The new copy's after-update
  // hook: the update is rolled back.
  std::chrono::milliseconds hook_limit{std::chrono::seconds(60)};
  // The after-install hook: the connector's seed, the autostart value, the task.
  std::chrono::milliseconds install_hook_limit{std::chrono::minutes(2)};
  // The before-uninstall hook: up to 120 s for the elevated sharing clean-up,
  // then the connector's own uninstall.
  std::chrono::milliseconds uninstall_hook_limit{std::chrono::minutes(5)};
  // reg.exe writing the autostart value for the copy that is current.
  std::chrono::milliseconds autostart_limit{std::chrono::seconds(30)};

  // Called after each step with its name; tests end the process there.
  std::function<void(std::string_view step)> step = [](std::string_view) {};
  // How long a new copy has to show that it runs, and how often that is looked at.
  std::chrono::milliseconds confirm_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds confirm_poll{250};
  Clock clock{};
};

// Waits for `wait_pid` to end (asking it to once program_end_grace has
// passed, then ending it), then swaps the pending copy in, runs the
// after-update hook of the new copy and starts it. The previous copy stays
// until the new one shows that it runs (confirm_running_copy); one that ends
// or does not come up in time is rolled back to the previous copy, which is
// started instead. Either way the autostart value then names the current
// copy. A run after an interrupted one finishes that one first. Exit code of
// the updater: 0 once updated.
int updater_apply(const UpdaterContext& ctx, std::uint32_t wait_pid);

// A first install of the program folder `source` (the program and its daemon/)
// into ctx.installation, beside whatever else the folder holds; places
// `updater` beside the copy, runs the after-install hook (and says when it
// reported errors), then starts the program. Every file placed is checked
// against its source; a failed install takes away what it made. It refuses,
// changing nothing, where a name it needs is taken by something it did not make.
// Run again after a stop once the manifest was written, with the same source
// and version, it finishes what is left (the hook, the start) and answers 0.
int updater_install(const UpdaterContext& ctx, const std::filesystem::path& source, const std::string& version,
                    const std::string& app_id, const std::filesystem::path& updater);

// Ends the installation's running program, runs the before-uninstall hook,
// then removes what the installation made, the manifest last (so that a run
// stopped by a file that cannot go can be run again), the updater itself and
// the folder once empty; what stays is named on the output with the reason.
int updater_uninstall(const UpdaterContext& ctx);

}  // namespace vdesk::update
