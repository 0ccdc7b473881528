// How messages show what the connector reports: its exit code, and the
// commit of a build id. The host and the window both use them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::connector {

// A child's exit code as the messages show it: signed 32-bit decimal.
std::string exit_code_text(std::uint32_t code);

// The 12 hexadecimal digits after the last "-", case kept; nothing when the
// text after the last "-" is anything else.
std::optional<std::string> build_commit_suffix(std::string_view text);

}  // namespace vdesk::connector
