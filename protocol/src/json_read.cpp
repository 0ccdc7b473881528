/*
 * Adapts the common JSON reader to this library's errors: each failure it reports becomes a
 * ProtocolError of the kind the caller passes in. The loose readers accept a record either as an
 * object or as a positional array and check each member's type separately.
 */
#include "json_read.h"

#include <string>

namespace varnimoth::protocol::detail {

std::expected<vdesk::json::Value, ProtocolError> parse_json(std::string_view bytes, std::string_view kind) {
  auto value = vdesk::json::parse(bytes);
  if (!value) return std::unexpected(protocol_error(kind, value.error()));
  return std::move(*value);
}

std::expected<const vdesk::json::Value*, ProtocolError> lookup(const vdesk::json::Value& object, std::string_view key,
                                                               std::string_view kind) {
  auto found = vdesk::json::find_unique(object, key);
  if (!found) return std::unexpected(protocol_error(kind, found.error()));
  return *found;
}

std::expected<std::vector<const vdesk::json::Value*>, ProtocolError> loose_record(
    const vdesk::json::Value& value, std::initializer_list<std::string_view> names, std::string_view record,
    std::string_view kind) {
  std::vector<const vdesk::json::Value*> out;
  if (value.is_object()) {
    for (auto name : names) {
      auto found = lookup(value, name, kind);
      if (!found) return std::unexpected(found.error());
      // An explicit null is treated like an absent key, so callers cannot tell the two apart.
      out.push_back(*found && !(*found)->is_null() ? *found : nullptr);
    }
    return out;
  }
  // Array form, with names {"a","b"}: [1,null] gives {1, nullptr}, while [1] or [1,2,3] is
  // refused; elements are taken by position, not by name.
  if (value.is_array() && value.items.size() == names.size()) {
    for (const auto& item : value.items) out.push_back(item.is_null() ? nullptr : &item);
    return out;
  }
  return std::unexpected(protocol_error(kind, "invalid type: expected " + std::string(record)));
}

std::expected<std::optional<std::string>, ProtocolError> loose_string(const vdesk::json::Value* value,
                                                                      std::string_view kind) {
  if (!value) return std::nullopt;
  if (!value->is_string()) return std::unexpected(protocol_error(kind, "invalid type: expected a string"));
  return value->string;
}

std::expected<std::optional<std::uint64_t>, ProtocolError> loose_unsigned(const vdesk::json::Value* value,
                                                                          std::uint64_t max, std::string_view kind) {
  if (!value) return std::nullopt;
  // Only the Unsigned kind passes, so a negative number is refused however small; with max 100,
  // 101 is refused.
  if (value->kind != vdesk::json::Value::Kind::Unsigned || value->unsigned_value > max)
    return std::unexpected(protocol_error(kind, "invalid value: expected an integer up to " + std::to_string(max)));
  return value->unsigned_value;
}

}  // namespace varnimoth::protocol::detail
