// A small URL reader of our own, the origin built from it and the rule that
// accepts a configured server URL only as a bare HTTP(S) origin.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnimoth::protocol {

struct ParsedUrl {
  std::string scheme;  // ASCII letters lower-cased
  std::string host;    // ASCII letters lower-cased; may keep brackets, a trailing ":" or user information
  std::optional<std::uint16_t> port;

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// A URL cut where parse_url cuts it: the scheme as written, the authority up
// to the first "/", "?" or "#", and all that follows it. Whoever sends a
// request for a URL takes its host from this authority, so that it reaches
// the host that an origin check of the same text saw. nullopt: no "://".
struct UrlPieces {
  std::string_view scheme;
  std::string_view authority;
  std::string_view tail;
};
std::optional<UrlPieces> split_url(std::string_view text);

// Works on bytes: nothing is trimmed or percent-decoded. nullopt: not a URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// scheme "://" host, plus ":" port unless the port is absent or the scheme's default.
std::string format_origin(const ParsedUrl& url);

// The origin when the text is an http(s) URL with no user information, no
// control byte, space or DEL anywhere, and nothing after the authority but an
// optional single "/".
std::optional<std::string> normalize_server_origin(std::string_view text);

}  // namespace varnimoth::protocol
