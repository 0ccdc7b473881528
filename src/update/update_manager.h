// The program's side of the install/update layer: the update manager of the
// installation the running program belongs to, with or without a feed.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "update/records.h"

namespace vdesk::update {

class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  virtual std::string current_version() const = 0;
  // The downloaded update waiting to be applied.
  virtual std::optional<std::string> pending_version() const = 0;
  // The newest release above the current version; nullopt when the feed is
  // empty or holds nothing newer. Entries that fail their checks are left
  // out and named in updater.log; a feed with none that passes is an error.
  virtual std::expected<std::optional<Release>, std::string> check() const = 0;
  // Every file into the staging folder, checked, then recorded as pending.
  virtual std::expected<void, std::string> download(const Release& release) const = 0;
  // Starts the updater, which waits for `pid` to end, swaps the pending copy
  // in and starts the program again. Returns once the updater has started.
  virtual std::expected<void, std::string> apply_after_exit(std::uint32_t pid) const = 0;
};

struct FeedSource {
  std::string url;  // http(s), without a trailing "/"
  std::shared_ptr<platform::HttpClient> http;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// The installation of `program` (a file inside the manifest's current copy);
// an error for a program that is no installed copy (a development build).
std::expected<std::unique_ptr<UpdateManager>, std::string> open_update_manager(
    const std::filesystem::path& program, std::optional<FeedSource> feed = std::nullopt);

// The start of the line that says a confirm failed, before its reason.
inline constexpr std::string_view kConfirmFailed = "confirming the updated copy failed: ";

// Called by `program` once its role is up: a copy that an update has just made
// current shows that it runs by dropping the manifest's fallback copy, which
// the updater waits for before it removes the previous copy. True when it
// did; false when there was nothing to confirm (no installed copy, or no
// update waiting for it). A failure is also written to updater.log.
std::expected<bool, std::string> confirm_running_copy(const std::filesystem::path& program);

// At the start of `program` (the window's start): when it is a copy of an
// installation whose update was stopped before it finished (the manifest
// still names a fallback copy, or `program` is a copy the update left
// behind) and no updater is at work, starts the updater to wait for this
// process, finish the update (or roll it back) and start the current copy.
// True when it did: this process then ends without changing anything.
bool hand_stopped_update_to_updater(const std::filesystem::path& program);

// The installation folder of an installed program, or the reason it is none.
std::expected<std::filesystem::path, std::string> installation_of(const std::filesystem::path& program);

std::filesystem::path updater_path(const std::filesystem::path& installation, const std::filesystem::path& extension);

}  // namespace vdesk::update
