// JSON reading shared by the record readers: the strict reader of
// src/common, with its failures turned into the caller's error kind.
#pragma once
#include <expected>
#include <string_view>

#include "common/json.h"
#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol::detail {

std::expected<vdesk::json::Value, ProtocolError> parse_json(std::string_view bytes,
                                                            std::string_view kind);

// nullptr when absent. A key given twice is refused like a syntax error:
// which of the two to believe is not ours to guess.
std::expected<const vdesk::json::Value*, ProtocolError> lookup(const vdesk::json::Value& object,
                                                               std::string_view key,
                                                               std::string_view kind);

}  // namespace varnimoth::protocol::detail
