/*
 * Reads and writes the updater's JSON records: the install manifest, the update feed and the
 * pending-update record. It also provides semantic-version ordering, the path check that every
 * listed file and manifest name must pass, and helpers to read the manifest, list a folder, append
 * to the updater log and check a downloaded file. parse_release handles both kinds of release: the
 * feed calls it with urls, the pending record without. format_pending writes the url-less form
 * back.
 */
#include "update/records.h"

#include <set>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "update/installer.h"

namespace vdesk::update {
namespace {

namespace fs = std::filesystem;

// Identifier-by-identifier precedence of two pre-release texts.
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b) {
  // An all-digit identifier counts as numeric. Empty identifiers never get here, because
  // is_semantic_version has already rejected empty pre-release parts.
  const auto numeric = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  for (;;) {
    const auto da = a.find('.'), db = b.find('.');
    const auto ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = numeric(ia), nb = numeric(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    // Numeric identifiers compare by length, then by text, which is numeric order since leading
    // zeros are barred: "9" < "10". A numeric identifier ranks below an alphanumeric one, and two
    // alphanumeric ones compare byte by byte.
    if (na && nb)
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ia.compare(ib) <=> 0;
    if (c != 0) return c;
    // Equal so far and at least one side has run out: the one with fewer identifiers ranks lower,
    // so "alpha" < "alpha.1". Both ending together are equal.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return (da == std::string_view::npos) == (db == std::string_view::npos)
                 ? std::strong_ordering::equal
                 : (da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater);
    // Both sides still have a dot here, so skipping past it stays within each text.
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

std::expected<std::string, std::string> string_field(const json::Value& obj, std::string_view key,
                                                     std::string_view what) {
  // A lookup error is passed on prefixed by `what`; an empty result means the key is absent.
  auto v = json::find_unique(obj, key);
  if (!v) return std::unexpected(std::string(what) + ": " + v.error());
  if (!*v) return std::unexpected(std::string(what) + ": `" + std::string(key) + "` is missing");
  if (!(*v)->is_string()) return std::unexpected(std::string(what) + ": `" + std::string(key) + "` must be a string");
  return (*v)->string;
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const json::Value& obj,
                                                                             std::string_view key,
                                                                             std::string_view what) {
  auto v = json::find_unique(obj, key);
  if (!v) return std::unexpected(std::string(what) + ": " + v.error());
  // An absent key and an explicit JSON null both read as no value; any other non-string is an
  // error.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(std::string(what) + ": `" + std::string(key) + "` must be a string");
  return (*v)->string;
}

bool is_sha256_hex(std::string_view s) {
  // Either case is accepted; parse_release lower-cases the digits before storing them.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::expected<Release, std::string> parse_release(const json::Value& v, bool with_urls) {
  if (!v.is_object()) return std::unexpected(std::string("a release must be an object"));
  Release r;
  auto version = string_field(v, "version", "release");
  if (!version) return std::unexpected(version.error());
  // Named as the feed spells it, so that the publisher finds the entry.
  if (!is_semantic_version(*version))
    return std::unexpected("release " + *version + ": version is not a semantic version");
  r.version = *version;
  const std::string what = "release " + r.version;
  auto files = json::find_unique(v, "files");
  if (!files) return std::unexpected(what + ": " + files.error());
  // A missing, non-array or empty `files` all give the same error.
  if (!*files || !(*files)->is_array() || (*files)->items.empty())
    return std::unexpected(what + ": `files` must be a non-empty array");
  // Holds lower-cased paths, so "App.exe" after "app.exe" is rejected as a repeat.
  std::set<std::string> seen;
  for (const auto& f : (*files)->items) {
    if (!f.is_object()) return std::unexpected(what + ": a file must be an object");
    ReleaseFile rf;
    auto path = string_field(f, "path", what);
    if (!path) return std::unexpected(path.error());
    if (!is_contained_relative_path(*path)) return std::unexpected(what + ": file path leaves the release folder");
    // One name on a case-insensitive file system.
    if (!seen.insert(ascii_lower(*path)).second) return std::unexpected(what + ": file path listed twice");
    rf.path = *path;
    // Urls are read only for feed entries; in a pending record rf.url stays empty.
    if (with_urls) {
      auto url = string_field(f, "url", what + " " + rf.path);
      if (!url) return std::unexpected(url.error());
      rf.url = *url;
    }
    auto size = json::find_unique(f, "size");
    if (!size) return std::unexpected(what + ": " + size.error());
    if (!*size) return std::unexpected(what + " " + rf.path + ": `size` is missing");
    // Only the unsigned integer kind is taken; any other JSON number kind is refused.
    if ((*size)->kind != json::Value::Kind::Unsigned)
      return std::unexpected(what + " " + rf.path + ": `size` must be an unsigned integer");
    rf.size = (*size)->unsigned_value;
    auto sha = string_field(f, "sha256", what + " " + rf.path);
    if (!sha) return std::unexpected(sha.error());
    if (!is_sha256_hex(*sha)) return std::unexpected(what + " " + rf.path + ": `sha256` must be 64 hexadecimal digits");
    rf.sha256 = ascii_lower(*sha);
    r.files.push_back(std::move(rf));
  }
  return r;
}

std::string files_json(const Release& r, bool with_urls) {
  std::string out = "[";
  for (const auto& f : r.files) {
    // A comma goes before every object but the first, since out holds just "[" until then.
    if (out.size() > 1) out += ",";
    json::ObjectWriter w;
    w.string("path", f.path);
    if (with_urls) w.string("url", f.url);
    w.unsigned_integer("size", f.size).string("sha256", f.sha256);
    out += w.finish();
  }
  return out + "]";
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  if (!is_semantic_version(a) || !is_semantic_version(b)) return std::nullopt;
  // Build metadata takes no part in precedence: "1.0.0+a" and "1.0.0+b" compare equal.
  const auto strip = [](std::string_view v) { return v.substr(0, v.find('+')); };
  a = strip(a);
  b = strip(b);
  const auto split = [](std::string_view v) {
    const auto dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1)};
  };
  const auto [ca, pa] = split(a);
  const auto [cb, pb] = split(b);
  for (std::string_view x = ca, y = cb;;) {
    const auto dx = x.find('.'), dy = y.find('.');
    const auto nx = x.substr(0, dx), ny = y.substr(0, dy);
    // Core numbers compare by length, then text: "2" < "10". Both cores have exactly three parts
    // after validation, so x and y run out together.
    if (nx.size() != ny.size()) return nx.size() <=> ny.size();
    if (const auto c = nx.compare(ny) <=> 0; c != 0) return c;
    if (dx == std::string_view::npos) break;
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
  // For "1.0.0-rc.1" against "1.0.0", only a has a pre-release, so false <=> true gives less;
  // neither having one gives equal.
  if (pa.empty() || pb.empty()) return pa.empty() <=> pb.empty();  // a release outranks its pre-releases
  return compare_prerelease(pa, pb);
}

bool is_contained_relative_path(std::string_view path) {
  // Each part between '/' separators is checked. An empty text, invalid UTF-8, an empty part
  // (leading, doubled or trailing slash), "." and ".." are refused, so a path cannot climb out of
  // its folder or name the folder itself.
  if (path.empty() || !is_valid_utf8(path)) return false;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Control characters and the characters Windows forbids in names are refused. '\' is among
    // them, so '/' is the only separator.
    for (const char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos)
        return false;
    // Windows drops trailing dots and blanks, which would make two names one.
    if (part.back() == '.' || part.back() == ' ') return false;
    // Device names reach a device, not a file, whatever their extension.
    const auto stem = ascii_upper(part.substr(0, part.find('.')));
    // Only COM1–COM9 and LPT1–LPT9 are caught, so "COM0" and "COM10" pass. "nul.txt" is refused
    // because its stem before the first dot is "NUL".
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
        (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9'))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<InstallManifest, std::string> parse_manifest(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected("install manifest is not JSON: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("install manifest must be an object"));
  InstallManifest m;
  const char* what = "install manifest";
  auto app_id = string_field(*doc, "appId", what);
  auto version = string_field(*doc, "version", what);
  auto current = string_field(*doc, "current", what);
  auto program = string_field(*doc, "program", what);
  auto previous = optional_string_field(*doc, "previous", what);
  auto previous_version = optional_string_field(*doc, "previousVersion", what);
  // The required fields are checked in this order, so the first missing or non-string one among
  // appId, version, current and program names the error.
  for (const auto* r : {&app_id, &version, &current, &program})
    if (!*r) return std::unexpected(r->error());
  if (!previous) return std::unexpected(previous.error());
  if (!previous_version) return std::unexpected(previous_version.error());
  m.app_id = *app_id;
  m.version = *version;
  m.current = *current;
  m.program = *program;
  m.previous = *previous;
  m.previous_version = *previous_version;
  if (!is_semantic_version(m.version)) return std::unexpected("install manifest: version is not a semantic version");
  // An unreadable previous version does not fail the manifest: it moves to
  // unreadable_previous_version and previous_version becomes empty.
  if (m.previous_version && !is_semantic_version(*m.previous_version))
    m.unreadable_previous_version = std::exchange(m.previous_version, std::nullopt);
  // Folder and file names only: the manifest never points outside the installation.
  for (const auto* name : {&m.current, &m.program})
    if (!is_contained_relative_path(*name) || name->find('/') != std::string::npos)
      return std::unexpected(std::string("install manifest: bad folder or file name"));
  // previous is optional but, when present, is held to the same single-name rule as current and
  // program.
  if (m.previous && (!is_contained_relative_path(*m.previous) || m.previous->find('/') != std::string::npos))
    return std::unexpected(std::string("install manifest: bad folder or file name"));
  return m;
}

std::string format_manifest(const InstallManifest& m) {
  json::ObjectWriter w;
  // Keys are written in a fixed order. unreadable_previous_version is not written, so a manifest
  // read and written again no longer carries it.
  w.string("appId", m.app_id).string("version", m.version).string("current", m.current).string("program", m.program);
  if (m.previous) w.string("previous", *m.previous);
  if (m.previous_version) w.string("previousVersion", *m.previous_version);
  return w.finish() + "\n";
}

std::expected<Feed, std::string> parse_feed(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected("update feed is not JSON: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("update feed must be an object"));
  auto releases = json::find_unique(*doc, "releases");
  if (!releases) return std::unexpected("update feed: " + releases.error());
  Feed out;
  // A feed with no `releases` key, or a null one, is an empty feed, not an error.
  if (!*releases || (*releases)->is_null()) return out;
  if (!(*releases)->is_array()) return std::unexpected(std::string("update feed: `releases` must be an array"));
  // Publishing keeps older entries: one bad entry must not hide the good ones.
  for (const auto& r : (*releases)->items) {
    if (auto release = parse_release(r, true))
      out.releases.push_back(std::move(*release));
    else
      out.skipped.push_back(release.error());
  }
  // Only a feed whose entries all failed is an error, with each reason joined by "; ". An empty
  // array still returns an empty Feed.
  if (out.releases.empty() && !out.skipped.empty()) {
    std::string why;
    for (const auto& s : out.skipped) why += (why.empty() ? "" : "; ") + s;
    return std::unexpected("update feed has no valid release: " + why);
  }
  return out;
}

std::expected<Release, std::string> parse_pending(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected("pending update record is not JSON: " + doc.error());
  // There is no object check here: parse_release rejects a non-object itself.
  auto r = parse_release(*doc, false);
  if (!r) return std::unexpected("pending update record: " + r.error());
  return r;
}

std::string format_pending(const Release& r) {
  json::ObjectWriter w;
  // files_json gets false, so each file holds only path, size and sha256, matching what
  // parse_pending reads back without urls.
  w.string("version", r.version).raw("files", files_json(r, false));
  return w.finish() + "\n";
}

std::expected<InstallManifest, std::string> read_manifest(const fs::path& installation) {
  const auto path = installation / platform::path_from_utf8(kManifestName);
  auto bytes = platform::read_file(path);
  // The message names the manifest's path; a missing file is an error, never an empty manifest.
  if (!bytes)
    return std::unexpected("read " + platform::path_to_utf8(path) + " failed: " + platform::error_text(bytes.error()));
  return parse_manifest(*bytes);
}

std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Iteration stops at the first error and keeps the entries read so far; a missing folder gives
  // an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

void append_log(const fs::path& installation, std::string_view line) {
  // A line that cannot be written has nowhere else to go.
  (void)platform::append_file(installation / platform::path_from_utf8(kUpdaterLog), std::string(line) + "\n");
}

std::expected<void, std::string> verify_file(const fs::path& file, const ReleaseFile& expected) {
  std::error_code ec;
  // Size is checked before hashing, so a file of the wrong size is refused without being read
  // through.
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(expected.path + ": " + platform::error_text(ec));
  // Each error starts with the release-relative path, for example "bin/app.exe: size 10, expected
  // 12".
  if (size != expected.size)
    return std::unexpected(expected.path + ": size " + std::to_string(size) + ", expected " +
                           std::to_string(expected.size));
  auto sum = platform::sha256_of_file(file);
  if (!sum) return std::unexpected(expected.path + ": " + sum.error());
  if (platform::to_hex(*sum) != expected.sha256)
    return std::unexpected(expected.path + ": SHA-256 does not match the feed");
  return {};
}

}  // namespace vdesk::update
