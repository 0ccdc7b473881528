// Web links as a browser takes them: parsed, with the host in its ASCII
// (punycode) form, and written out again. Links are handed on only in this
// re-serialised form, never as the text the page sent, so no link can reach
// an opener as an option or a file path.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::desktop {

struct WebUrl {
  std::string href;                 // the whole URL, re-serialised
  std::optional<std::string> host;  // ASCII form, no port; none when the URL has no host
};

// Spaces and control characters around the text are ignored. Error: the
// parser's text.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

}  // namespace vdesk::desktop
