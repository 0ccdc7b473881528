/*
 * Turns page-supplied names and links into file-system and browser actions: file names are
 * filtered and shortened before the save dialog sees them, downloads go through a hidden part file
 * that is moved over the chosen target only after the body succeeded, and links are checked for an
 * http(s) or mailto: scheme before the opener gets them. The log reader lists the fixed logs and
 * any other ".log" files of one folder, reads each whole or only its last kLogTailBytes, and
 * log_listing_json writes the result as one JSON object. Every failure comes back as a text error;
 * a cancelled dialog is a success with no path.
 */
#include "gui/files.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "desktop/paths.h"
#include "desktop/web_url.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::gui {
namespace {

// The characters stripped from both ends of a name by sanitize_file_name, so " .report. " keeps
// only "report".
bool sanitize_trims(char16_t c) { return c == u'.' || is_unicode_space(c); }

using platform::path_text;

std::string os_error(const std::error_code& ec) { return platform::error_text(ec); }

// The logs that read_log_folder always lists first, in this order; list_log_files leaves them out
// so they never appear twice.
constexpr const char* kFixedLogs[] = {"daemon.log", "desktop.log", "install-hook.log"};

// A file whose size cannot be read or that cannot be opened yields none, so read_log_folder simply
// leaves it out of the listing.
std::optional<LogFile> read_log(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path path = folder / platform::path_from_utf8(name);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // With the 2 MiB limit, a 5 MiB file is read from byte 3 MiB onward, and `size` still reports
  // the full 5 MiB.
  const bool truncated = size > kLogTailBytes;
  if (truncated && !in.seekg(static_cast<std::streamoff>(size - kLogTailBytes), std::ios::beg)) return std::nullopt;
  std::string bytes;
  // Reads in 64 KiB blocks; the gcount test keeps the last, shorter block that ends the loop.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  std::string text = utf8_lossy(bytes);
  // A tail starts mid-line: show it from the first whole line.
  if (truncated) {
    // When the tail holds no newline at all it is kept whole.
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return LogFile{name, size, truncated, std::move(text)};
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Input that is not valid UTF-8 is first repaired by the lossy conversion, so the UTF-16 step
  // always has a value.
  std::u16string units = utf8_to_utf16(name).value_or(*utf8_to_utf16(utf8_lossy(name)));
  for (char16_t& c : units)
    if (c == u'/' || c == u'\\' || c == u':' || c < 0x20 || c == 0x7F) c = u'_';
  std::size_t begin = 0, end = units.size();
  while (begin < end && sanitize_trims(units[begin])) ++begin;
  while (end > begin && sanitize_trims(units[end - 1])) --end;
  // Both a name made only of dots or spaces and an empty name end here.
  if (begin == end) return "download";
  return *utf16_to_utf8(std::u16string_view(units).substr(begin, end - begin));
}

// Example: a 300-byte name ending in ".txt" keeps the extension and a stem cut to 251 bytes on a
// character boundary, giving 255 bytes in all.
std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view stem = name, extension;
  // A dot at position 0 (".bashrc") or an extension longer than half of max_bytes is not split
  // off, so the whole name is cut as stem; this also keeps max_bytes minus the extension size from
  // going below zero.
  if (const auto dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return std::string(utf8_prefix(stem, max_bytes - extension.size())) + std::string(extension);
}

namespace {

// What the save dialog proposes: a name that the file system takes as it is.
std::string proposed_name(std::string_view filename) { return fit_file_name(sanitize_file_name(filename)); }

}  // namespace

std::expected<void, std::string> require_http_url(std::string_view url) {
  const std::string lower = ascii_lower(trim_unicode(url));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return {};
  return std::unexpected(std::string("仅支持 http/https 链接"));
}

std::expected<std::optional<std::string>, std::string> save_file(const SaveDialog& dialog, std::string_view filename,
                                                                 std::string_view text) {
  const auto path = dialog(proposed_name(filename));
  // A cancelled dialog is a success carrying no path, not an error.
  if (!path) return std::optional<std::string>{};
  if (const auto ec = platform::write_file(*path, text)) return std::unexpected("保存失败：" + os_error(ec));
  return std::optional<std::string>(path_text(*path));
}

std::filesystem::path part_path_for(const std::filesystem::path& target) {
  std::string name = "download";
  try {
    const std::string file = platform::path_to_utf8(target.filename());
    // A file name that cannot be converted, or that is not valid UTF-8, falls back to "download".
    if (!file.empty() && is_valid_utf8(file)) name = file;
  } catch (const std::exception&) {
  }
  // The process and the time keep it unique; the name gives way to them,
  // and to what an engine adds while it writes (WebKit's ".wkdownload").
  constexpr std::size_t kEngineSuffixRoom = 16;
  // Example: pid 4321 and a 19-digit nanosecond count make `unique` 30 bytes, so the name keeps at
  // most 255 - 16 - 1 - 30 = 208 bytes and the part name is at most 239 bytes.
  const std::string unique =
      "." + std::to_string(platform::current_pid()) + "." + std::to_string(platform::unix_time_nanos()) + ".part";
  const std::string part =
      "." + std::string(utf8_prefix(name, kFileNameMaxBytes - kEngineSuffixRoom - 1 - unique.size())) + unique;
  return target.parent_path() / platform::path_from_utf8(part);
}

std::optional<std::filesystem::path> choose_download_target(const SaveDialog& dialog, std::string_view filename) {
  return dialog(proposed_name(filename));
}

std::expected<void, std::string> settle_part_file(const std::filesystem::path& part,
                                                  const std::filesystem::path& target,
                                                  const std::expected<void, std::string>& body) {
  // The lambda only hands the already known outcome of the body to replace_through.
  auto settled = platform::replace_through(part, target, [&] { return body; });
  // Only a failure of the move itself is reworded with the target path; when the body had already
  // failed, whatever replace_through returns is passed on unchanged.
  if (!settled && body) return std::unexpected("写入 " + path_text(target) + " 失败：" + settled.error());
  return settled;
}

std::expected<void, std::string> download_via_part_file(const platform::HttpClient& http, std::string_view url,
                                                        const std::filesystem::path& target,
                                                        std::chrono::milliseconds timeout, PageDownloads* downloads) {
  const std::string quitting = "程序正在退出";
  const std::filesystem::path part = part_path_for(target);
  // With a downloads tracker, a null from begin means no new download is admitted, and nothing has
  // been written yet.
  const auto running = downloads ? downloads->begin(part) : nullptr;
  if (downloads && !running) return std::unexpected(quitting);
  // Without a tracker the token is empty, so the transfer can never be stopped from here.
  const std::stop_token stop = running ? running->stop_token() : std::stop_token();
  std::expected<void, std::string> body;
  if (auto done = http.download_to_file_until(url, part, timeout, stop); !done) {
    const auto& failure = done.error();
    // A failure with a status reads like "HTTP 404: <message>"; without one, only the client's
    // message.
    body = std::unexpected(failure.status ? "HTTP " + std::to_string(*failure.status) + ": " + failure.message
                                          : failure.message);
  }
  // Even a whole body stays out of place once the user has quit.
  if (stop.stop_requested()) body = std::unexpected(quitting);
  return settle_part_file(part, target, body);
}

std::expected<std::optional<std::string>, std::string> download_file(const SaveDialog& dialog,
                                                                     const platform::HttpClient& http,
                                                                     std::string_view url, std::string_view filename,
                                                                     PageDownloads* downloads) {
  // The scheme is checked before the dialog, so a rejected link never asks the user for a path.
  if (auto ok = require_http_url(url); !ok) return std::unexpected(ok.error());
  const auto path = choose_download_target(dialog, filename);
  if (!path) return std::optional<std::string>{};
  // The whole transfer is limited to 600 seconds.
  if (auto done = download_via_part_file(http, url, *path, std::chrono::seconds(600), downloads); !done)
    return std::unexpected("下载失败：" + done.error());
  return std::optional<std::string>(path_text(*path));
}

std::expected<void, std::string> open_external(const UrlOpener& opener, std::string_view url) {
  if (auto ok = require_http_url(url); !ok) return std::unexpected(ok.error());
  // Parsing happens after the scheme check; the opener receives the parsed href, not the text the
  // page sent.
  const auto parsed = desktop::parse_web_url(url);
  if (!parsed) return std::unexpected("链接格式无效：" + parsed.error());
  if (auto opened = opener(parsed->href); !opened) return std::unexpected("打开失败：" + opened.error());
  return {};
}

std::expected<void, std::string> open_mail_link(const UrlOpener& opener, std::string_view url) {
  // Only the check uses the lower-cased text; the opener gets the link exactly as given.
  if (!ascii_lower(url).starts_with("mailto:")) return std::unexpected(std::string("not a mailto: link"));
  return opener(std::string(url));
}

std::vector<std::string> list_log_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  // An error while advancing ends the loop and keeps the names found so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;  // follows symbolic links
    const std::filesystem::path file = it->path().filename();
    if (file.extension() != ".log") continue;  // ".log" alone has no stem and so no extension
    std::string name;
    try {
      name = platform::path_to_utf8(file);
    } catch (const std::exception&) {
      continue;
    }
    if (!is_valid_utf8(name)) continue;
    if (std::find(std::begin(kFixedLogs), std::end(kFixedLogs), name) != std::end(kFixedLogs)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

LogListing read_log_folder(const std::filesystem::path& folder) {
  LogListing listing{path_text(folder), {}};
  std::vector<std::string> extra = list_log_files(folder);
  // Sorting happens here, not in list_log_files, so the extra names follow the fixed ones in byte
  // order.
  std::sort(extra.begin(), extra.end());  // byte order: std::string compares as unsigned char
  std::vector<std::string> names(std::begin(kFixedLogs), std::end(kFixedLogs));
  names.insert(names.end(), extra.begin(), extra.end());
  for (const auto& name : names)
    if (auto file = read_log(folder, name)) listing.files.push_back(std::move(*file));
  return listing;
}

std::expected<LogListing, std::string> read_logs() {
  const auto code = desktop::resolve_deployment();
  if (!code) return std::unexpected(code.error());
  // Only a failure to resolve the deployment is an error; a missing or unreadable logs folder
  // still yields a listing, holding only the fixed logs that could be read.
  return read_log_folder(desktop::logs_folder(desktop::install_root(*code)));
}

std::string log_listing_json(const LogListing& listing) {
  std::string files = "[";
  for (const auto& f : listing.files) {
    // The array holds only "[" before the first element, so a comma goes before every element but
    // the first.
    if (files.size() > 1) files += ",";
    files += json::ObjectWriter()
                 .string("name", f.name)
                 .unsigned_integer("size", f.size)
                 .boolean("truncated", f.truncated)
                 .string("text", f.text)
                 .finish();
  }
  files += "]";
  // The array is added as raw JSON so its objects are not quoted again as one string.
  return json::ObjectWriter().string("dir", listing.dir).raw("files", files).finish();
}

}  // namespace vdesk::gui
