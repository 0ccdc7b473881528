#include "varnimoth/protocol/url.h"

#include <algorithm>

#include "common/text.h"

namespace varnimoth::protocol {
namespace {

constexpr std::string_view kSeparator = "://";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<UrlPieces> split_url(std::string_view text) {
  const std::size_t sep = text.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(sep + kSeparator.size());
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  return UrlPieces{text.substr(0, sep), rest.substr(0, end), rest.substr(end)};
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const auto pieces = split_url(text);
  if (!pieces || pieces->scheme.empty()) return std::nullopt;
  const std::string_view scheme = pieces->scheme;
  for (char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  const std::string_view authority = pieces->authority;
  if (authority.empty()) return std::nullopt;

  ParsedUrl url;
  url.scheme = vdesk::ascii_lower(scheme);
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  // The last ":" is used: "h:8080" gives port 8080, "h:" and "h:x" stay whole as the host,
  // "h:70000" is refused, and ":80" is refused for its empty host.
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    std::string_view after = authority.substr(colon + 1);
    bool all_digits = true;
    for (char c : after) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) {
      auto port = vdesk::parse_decimal(after, 65535);
      if (!port) return std::nullopt;
      host = authority.substr(0, colon);
      if (host.empty()) return std::nullopt;
      url.port = static_cast<std::uint16_t>(*port);
    }
  }
  url.host = vdesk::ascii_lower(host);
  return url;
}

std::string format_origin(const ParsedUrl& url) {
  std::string out = url.scheme;
  out += kSeparator;
  out += url.host;
  if (url.port) {
    bool is_default = (*url.port == 80 && url.scheme == "http") || (*url.port == 443 && url.scheme == "https");
    if (!is_default) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  return out;
}

std::optional<std::string> normalize_server_origin(std::string_view text) {
  // The HTTP layer may read the text as a C string (ending at a NUL) or drop
  // blanks, and would then reach another host than the origin kept here.
  if (vdesk::has_control_or_space(text)) return std::nullopt;
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  // Cannot be empty, since parse_url just split the same text.
  const auto pieces = split_url(text);
  if (pieces->authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!pieces->tail.empty() && pieces->tail != "/") return std::nullopt;
  return format_origin(*url);
}

}  // namespace varnimoth::protocol
