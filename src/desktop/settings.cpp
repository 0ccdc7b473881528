/*
 * Reads and writes the two desktop switches as a JSON file in the data root. Loading passes the
 * file bytes to parse_desktop_settings, which takes an object with keepAwake and runAsAdmin, or a
 * two-element array of the same values in that order. Saving always writes the object form,
 * creating the directory first and replacing the file atomically.
 */
#include "desktop/settings.h"

#include "common/json.h"
#include "platform/files.h"

namespace vdesk::desktop {
namespace {

constexpr const char* kFileName = "desktop-settings.json";

// true/false set the field, null leaves it absent, anything else spoils the file.
bool read_switch(const json::Value* v, std::optional<bool>& field) {
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  field = v->boolean;
  return true;
}

}  // namespace

std::optional<StoredDesktopSettings> parse_desktop_settings(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::nullopt;
  StoredDesktopSettings s;
  if (doc->is_object()) {
    auto keep = json::find_unique(*doc, "keepAwake");
    auto admin = json::find_unique(*doc, "runAsAdmin");
    // Both keys must come back from find_unique. An empty result rejects the whole file, while a
    // null pointer inside it reads as an absent switch.
    if (!keep || !admin) return std::nullopt;
    if (!read_switch(*keep, s.keep_awake) || !read_switch(*admin, s.run_as_admin)) return std::nullopt;
    return s;
  }
  // Array form: item 0 is keepAwake and item 1 is runAsAdmin. Any other length, or a top-level
  // value that is neither object nor array, yields no settings.
  if (doc->is_array() && doc->items.size() == 2) {
    if (!read_switch(&doc->items[0], s.keep_awake) || !read_switch(&doc->items[1], s.run_as_admin)) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

std::optional<StoredDesktopSettings> load_desktop_settings(const std::filesystem::path& data_root) {
  auto bytes = platform::read_file(data_root / kFileName);
  if (!bytes) return std::nullopt;
  return parse_desktop_settings(*bytes);
}

std::string serialize_desktop_settings(bool keep_awake, bool run_as_admin) {
  return std::string("{\n  \"keepAwake\": ") + (keep_awake ? "true" : "false") +
         ",\n  \"runAsAdmin\": " + (run_as_admin ? "true" : "false") + "\n}";
}

std::expected<void, std::string> save_desktop_settings(const std::filesystem::path& data_root, bool keep_awake,
                                                       bool run_as_admin) {
  const auto target = data_root / kFileName;
  if (!target.has_parent_path()) return std::unexpected(std::string("host settings path has no parent"));
  // The directory is created before the write, so a data root that does not exist yet still takes
  // the file.
  if (auto ec = platform::make_directories(target.parent_path())) return std::unexpected(platform::error_text(ec));
  return platform::write_file_atomically(target, serialize_desktop_settings(keep_awake, run_as_admin));
}

}  // namespace vdesk::desktop
