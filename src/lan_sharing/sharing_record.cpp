/*
 * Keeps the per-deployment sharing record as a small JSON file. load reads the file at
 * sharing_record_path and passes the text to parse_sharing_record. That parser rejects invalid
 * UTF-8 and nesting deeper than 128 before parsing. It accepts either an object with five unique
 * keys or a five-item array in the same order, and requires the deployment to match the code asked
 * for. save creates the folder, then writes encode_sharing_record's indented object. remove
 * deletes the file and ignores errors.
 */
#include "lan_sharing/sharing_record.h"

#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::lan {
namespace {

// The 129th level of nested braces or brackets is refused.
constexpr std::size_t kMaxDepth = 128;

// The reader keeps containers on a stack of its own but the tree it returns
// is freed recursively: refuse deep nesting before it is built.
bool nesting_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Brackets inside strings are not counted. For example, 129 "[" in a row reach depth 129 and
      // return true.
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      // Stray closers never take the depth below zero; real matching is left to the parser.
      if (depth > 0) --depth;
    }
  }
  return false;
}

std::optional<std::uint16_t> port_value(const json::Value& v) {
  // Values of any other kind, or above 65535, give nullopt; 0 is accepted.
  if (v.kind != json::Value::Kind::Unsigned || v.unsigned_value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v.unsigned_value);
}

std::optional<SharingRecord> from_values(const json::Value& deployment, const json::Value& port,
                                         const json::Value& target_address, const json::Value& target_port,
                                         const json::Value& created_at) {
  // All three text fields must be strings and both ports valid, or there is no record.
  if (!deployment.is_string() || !target_address.is_string() || !created_at.is_string()) return std::nullopt;
  const auto p = port_value(port);
  const auto tp = port_value(target_port);
  if (!p || !tp) return std::nullopt;
  return SharingRecord{deployment.string, *p, target_address.string, *tp, created_at.string};
}

std::optional<SharingRecord> from_json(const json::Value& v) {
  if (v.is_array()) {
    // The array form is positional: deployment, port, target address, target port, created-at.
    if (v.items.size() != 5) return std::nullopt;
    return from_values(v.items[0], v.items[1], v.items[2], v.items[3], v.items[4]);
  }
  if (!v.is_object()) return std::nullopt;
  const json::Value* found[5] = {};
  static constexpr const char* kKeys[5] = {"deployment", "port", "targetAddress", "targetPort", "createdAt"};
  for (int i = 0; i < 5; ++i) {
    const auto f = json::find_unique(v, kKeys[i]);
    // Each of the five keys must come back from find_unique with a value. An empty outer or inner
    // result rejects the whole record.
    if (!f || !*f) return std::nullopt;
    found[i] = *f;
  }
  return from_values(*found[0], *found[1], *found[2], *found[3], *found[4]);
}

// An empty or relative LOCALAPPDATA would put the record wherever the
// process happens to run (an elevated child starts in the system folder).
std::filesystem::path record_base() {
  if (const auto value = platform::get_env("LOCALAPPDATA"); value && !value->empty()) {
    const auto base = platform::path_from_utf8(*value);
    if (base.is_absolute()) return base;
  }
  // The temporary folder is used when LOCALAPPDATA is missing, empty or relative.
  return platform::temp_dir();
}

}  // namespace

std::filesystem::path sharing_record_path(std::string_view code) {
  // For example, code "abc" gives <base>\<folder>\sharing-abc.json. The code goes into the file
  // name unchanged.
  return record_base() / "Varnimoth" / platform::path_from_utf8("sharing-" + std::string(code) + ".json");
}

std::optional<SharingRecord> parse_sharing_record(std::string_view text, std::string_view code) {
  if (!is_valid_utf8(text) || nesting_too_deep(text)) return std::nullopt;
  const auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto record = from_json(*value);
  // A well-formed record that belongs to another deployment counts as none.
  if (!record || record->deployment != code) return std::nullopt;
  return record;
}

// Writes the object form with the keys that from_json looks up, and the ports as plain decimals,
// so the output reads back as the same record.
std::string encode_sharing_record(const SharingRecord& r) {
  std::string out = "{\n";
  out += "  \"deployment\": " + json::quote(r.deployment) + ",\n";
  out += "  \"port\": " + std::to_string(r.port) + ",\n";
  out += "  \"targetAddress\": " + json::quote(r.target_address) + ",\n";
  out += "  \"targetPort\": " + std::to_string(r.target_port) + ",\n";
  out += "  \"createdAt\": " + json::quote(r.created_at) + "\n";
  out += "}";
  return out;
}

std::optional<SharingRecord> load_sharing_record(std::string_view code) {
  const auto bytes = platform::read_file(sharing_record_path(code));
  if (!bytes) return std::nullopt;
  return parse_sharing_record(*bytes, code);
}

std::optional<std::string> save_sharing_record(const SharingRecord& record) {
  const auto path = sharing_record_path(record.deployment);
  std::error_code ec;
  // The folder may not exist yet on the first save.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return platform::error_text(ec);
  if (const auto werr = platform::write_file(path, encode_sharing_record(record))) return platform::error_text(werr);
  return std::nullopt;
}

void remove_sharing_record(std::string_view code) {
  std::error_code ec;
  // The error_code overload keeps a missing file or a failed removal silent.
  std::filesystem::remove(sharing_record_path(code), ec);
}

}  // namespace vdesk::lan
