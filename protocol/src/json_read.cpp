#include "json_read.h"

#include <string>

namespace varnimoth::protocol::detail {

std::expected<vdesk::json::Value, ProtocolError> parse_json(std::string_view bytes,
                                                            std::string_view kind) {
  auto value = vdesk::json::parse(bytes);
  if (!value) return std::unexpected(protocol_error(kind, value.error()));
  return std::move(*value);
}

std::expected<const vdesk::json::Value*, ProtocolError> lookup(const vdesk::json::Value& object,
                                                               std::string_view key,
                                                               std::string_view kind) {
  auto found = vdesk::json::find_unique(object, key);
  if (!found) return std::unexpected(protocol_error(kind, found.error()));
  return *found;
}

}  // namespace varnimoth::protocol::detail
