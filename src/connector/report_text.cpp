/*
 * Formats connector report values: an exit code read as signed 32-bit, so 0xFFFFFFFF prints "-1",
 * and a build id's commit when exactly 12 hexadecimal digits follow its last dash.
 */
#include "connector/report_text.h"

namespace vdesk::connector {

std::string exit_code_text(std::uint32_t code) { return std::to_string(static_cast<std::int32_t>(code)); }

std::optional<std::string> build_commit_suffix(std::string_view text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = text.substr(dash + 1);
  if (suffix.size() != 12 || suffix.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::nullopt;
  return std::string(suffix);
}

}  // namespace vdesk::connector
