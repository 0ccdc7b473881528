// What the updater's apply, install and uninstall (updater_apply.cpp,
// updater_install.cpp, updater_uninstall.cpp) share: its log, the hooks and
// the program's start, the installation's lock, and the copy folders it makes
// and knows again. Only those three include it.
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
#include <system_error>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "update/records.h"
#include "update/updater.h"

namespace vdesk::update::updater_steps {

void log(const UpdaterContext& ctx, const std::string& line);

std::filesystem::path u8(std::string_view s);

// A path as a log line or the output shows it: escaped as an outside text.
std::string shown(const std::filesystem::path& path);

std::filesystem::path program_of(const UpdaterContext& ctx, const InstallManifest& m);

std::string seconds_text(std::chrono::milliseconds limit);

// Runs `program` and waits up to `limit` for its end; one still running then
// is ended with what it started. The exit code, nullopt when it was ended, or
// the system's text when it could not be started.
std::expected<std::optional<std::uint32_t>, std::string> run_within(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& arguments,
                                                                    std::chrono::milliseconds limit);

// The program with one of its hook arguments, run within `limit`; its exit
// code is logged, not judged. Nothing when it ended (or could not start),
// else why it was ended, as updater.log says.
std::optional<std::string> run_hook(const UpdaterContext& ctx, const std::filesystem::path& program,
                                    std::string_view hook, const std::string& version, std::chrono::milliseconds limit);

// The log-on autostart value names `program`, through reg.exe run within
// ctx.autostart_limit; whether reg.exe succeeded is not judged.
void register_autostart(const UpdaterContext& ctx, const std::filesystem::path& program);

std::unique_ptr<platform::StartedProcess> start_program(const UpdaterContext& ctx,
                                                        const std::filesystem::path& program);

// The name a running updater's file is moved to when it cannot be removed.
std::string aside_name();

// Updater files that earlier uninstalls moved aside (a running program's
// file goes only once it has ended) are removed at the next run; one that
// still runs stays for a later one. Those moved beside an installation on
// another volume than the temporary folder are found through their notes.
void remove_leftover_updaters(const UpdaterContext& ctx);

// A note in the temporary folder naming `aside`, an updater file moved
// outside it, so that any later run removes it, whatever installation it
// works on.
void note_leftover_updater(const std::filesystem::path& aside);

// A program that has just ended can keep its files locked a moment longer on
// Windows (its image still mapped, a scanner looking at it): a few tries.
std::error_code remove_all_retrying(
    const UpdaterContext& ctx, const std::filesystem::path& path,
    const std::function<std::error_code(const std::filesystem::path&)>& remove = platform::remove_tree);

// What this layer writes into its lock file: a file of that name without it
// is someone else's.
inline constexpr std::string_view kLockMark = "varnimoth-updater lock\n";

bool lock_is_marked(const platform::FileLock& lock);

// A lock file that older updaters left empty in their installation gets the mark.
void mark_installation_lock(const UpdaterContext& ctx, platform::FileLock& lock);

// Two updaters (an update applied twice, or applied again while the last
// one still finishes) would build and remove the same copies: the second
// waits until the first is done.
std::expected<std::unique_ptr<platform::FileLock>, std::string> lock_installation(const UpdaterContext& ctx,
                                                                                  std::chrono::milliseconds limit);

// The installation locked into `lock` and its manifest read; a failure of
// either is logged.
std::optional<InstallManifest> lock_and_read(const UpdaterContext& ctx, std::chrono::milliseconds limit,
                                             std::unique_ptr<platform::FileLock>& lock);

// A folder this layer made for a copy: it carries the marker (a link is never one).
bool has_copy_marker(const std::filesystem::path& copy);

bool holds_program(const std::filesystem::path& copy, const InstallManifest& m);

std::string marker_text();

// A new, empty copy folder with its marker. A folder of that name that this
// layer made (a stopped run's) is replaced; anything else there is not ours.
std::expected<void, std::string> make_copy_folder(const UpdaterContext& ctx, const std::filesystem::path& copy);

bool is_there(const std::filesystem::path& path);

}  // namespace vdesk::update::updater_steps
