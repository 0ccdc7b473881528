// The page's commands that reach outside it: saving a text, downloading a
// link to a file the user picks, opening a link in the default browser, and
// reading the log folder.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/page_downloads.h"
#include "platform/http.h"

namespace vdesk::gui {

// The native save dialog, offered the proposed file name: the chosen path,
// or none when the user cancels or the dialog cannot be shown.
using SaveDialog = std::function<std::optional<std::filesystem::path>(const std::string& proposed_name)>;
// Hands a parsed http(s) URL to the default browser; error: the system's text.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// "/", "\", ":" and control characters become "_"; white space and dots go
// from both ends; nothing left gives "download".
std::string sanitize_file_name(std::string_view name);

// The longest file name, in bytes, that the usual file systems take (NTFS
// counts UTF-16 units, never more than the UTF-8 bytes).
inline constexpr std::size_t kFileNameMaxBytes = 255;

// `name` within `max_bytes` bytes: its stem shortened by whole characters,
// its extension kept (when it takes at most half of the room).
std::string fit_file_name(std::string_view name, std::size_t max_bytes = kFileNameMaxBytes);

// Admits links that start with http:// or https:// (case and surrounding
// blanks ignored).
std::expected<void, std::string> require_http_url(std::string_view url);

// `save_file`: the saved path, or none when the dialog was cancelled.
std::expected<std::optional<std::string>, std::string> save_file(const SaveDialog& dialog, std::string_view filename,
                                                                 std::string_view text);

// Every download, whether ours or the engine's, takes the same steps: the
// save dialog with the filtered name, the body into a ".part" file beside
// the target, and a move over the target only once the body is whole.

// The dialog offered the filtered `filename`, shortened to fit; none when
// cancelled.
std::optional<std::filesystem::path> choose_download_target(const SaveDialog& dialog, std::string_view filename);
// ".<name>.<pid>.<nanos>.part" beside `target`, with <name> shortened so
// that the whole fits in kFileNameMaxBytes with room for an engine's suffix.
std::filesystem::path part_path_for(const std::filesystem::path& target);
// After the body arrived in `part` (or failed to): moves it over `target`,
// or removes it. A failure leaves `target` as it was.
std::expected<void, std::string> settle_part_file(const std::filesystem::path& part,
                                                  const std::filesystem::path& target,
                                                  const std::expected<void, std::string>& body);

// Downloads into the part file beside `target`, then moves it into place.
// Nothing is left behind after a failure, nor when `downloads` (if given)
// stops it: the target then stays as it was.
std::expected<void, std::string> download_via_part_file(const platform::HttpClient& http, std::string_view url,
                                                        const std::filesystem::path& target,
                                                        std::chrono::milliseconds timeout,
                                                        PageDownloads* downloads = nullptr);

// `download_file`: the saved path, or none when the dialog was cancelled.
std::expected<std::optional<std::string>, std::string> download_file(const SaveDialog& dialog,
                                                                     const platform::HttpClient& http,
                                                                     std::string_view url, std::string_view filename,
                                                                     PageDownloads* downloads = nullptr);

// `open_external`: the opener gets the parsed and re-serialised URL.
std::expected<void, std::string> open_external(const UrlOpener& opener, std::string_view url);

// A `mailto:` link (scheme in any case) to the system's mail handler;
// anything else is refused.
std::expected<void, std::string> open_mail_link(const UrlOpener& opener, std::string_view url);

struct LogFile {
  std::string name;
  std::uint64_t size = 0;
  bool truncated = false;
  std::string text;
};

struct LogListing {
  std::string dir;
  std::vector<LogFile> files;
};

// Logs larger than this are read from their tail.
inline constexpr std::uint64_t kLogTailBytes = 2'097'152;

// The extra ".log" files of a folder (not the three fixed ones), unsorted.
std::vector<std::string> list_log_files(const std::filesystem::path& folder);
// Every readable log of `folder`: the three fixed ones first, then the others by byte order.
LogListing read_log_folder(const std::filesystem::path& folder);
// `read_logs`: the "logs" folder of the deployment's install root.
std::expected<LogListing, std::string> read_logs();
// {"dir":..., "files":[{"name","size","truncated","text"}, ...]}
std::string log_listing_json(const LogListing& listing);

}  // namespace vdesk::gui
