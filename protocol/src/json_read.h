// JSON reading shared by the record readers: the strict reader of
// src/common, with its failures turned into the caller's error kind.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "varnimoth/protocol/error.h"

namespace varnimoth::protocol::detail {

std::expected<vdesk::json::Value, ProtocolError> parse_json(std::string_view bytes, std::string_view kind);

// nullptr when absent. A key given twice is refused like a syntax error:
// which of the two to believe is not ours to guess.
std::expected<const vdesk::json::Value*, ProtocolError> lookup(const vdesk::json::Value& object, std::string_view key,
                                                               std::string_view kind);

// A record read loosely: an object whose named members are taken (others
// skipped, a repeat refused) or an array of exactly that many elements in the
// same order. One entry per name; nullptr for an absent or null member.
std::expected<std::vector<const vdesk::json::Value*>, ProtocolError> loose_record(
    const vdesk::json::Value& value, std::initializer_list<std::string_view> names, std::string_view record,
    std::string_view kind);

// A loose record's member: nullopt when absent, else a string or an unsigned
// integer up to `max`; anything else is refused.
std::expected<std::optional<std::string>, ProtocolError> loose_string(const vdesk::json::Value* value,
                                                                      std::string_view kind);
std::expected<std::optional<std::uint64_t>, ProtocolError> loose_unsigned(const vdesk::json::Value* value,
                                                                          std::uint64_t max, std::string_view kind);

}  // namespace varnimoth::protocol::detail
