/*
 * Checks the URL helpers. parse_url splits text into a lower-cased scheme and host and an optional
 * port, and format_origin writes them back without the scheme's default port.
 * normalize_server_origin accepts only a bare http or https origin and returns it in that written
 * form. split_url cuts text into scheme, authority and the rest without judging them, and the
 * cases fix which texts each helper refuses, down to single control bytes.
 */
#include <gtest/gtest.h>

#include "varnimoth/protocol/url.h"

namespace varnimoth::protocol {
namespace {

// expected is nullopt where parse_url must refuse the input.
struct ParseCase {
  const char* input;
  std::optional<ParsedUrl> expected;
};

TEST(ParseUrl, SplitsSchemeHostAndPort) {
  // A query or fragment ends the authority even when a colon follows it. Userinfo stays in the
  // host, lower-cased. Leading zeros in a port are accepted, the port must lie in 0 to 65535, and
  // a colon with no digits stays part of the host.
  const ParseCase cases[] = {
      {"HTTPS://Example.COM:443/", ParsedUrl{"https", "example.com", 443}},
      {"http://example.com/a/b?q#f", ParsedUrl{"http", "example.com", std::nullopt}},
      {"http://example.com?x:1", ParsedUrl{"http", "example.com", std::nullopt}},
      {"http://example.com#x:1", ParsedUrl{"http", "example.com", std::nullopt}},
      {"http://[::1]:8080/x", ParsedUrl{"http", "[::1]", 8080}},
      {"http://[::1]", ParsedUrl{"http", "[::1]", std::nullopt}},
      {"http://host:", ParsedUrl{"http", "host:", std::nullopt}},
      {"http://user:pw@host", ParsedUrl{"http", "user:pw@host", std::nullopt}},
      {"http://User@Host:81", ParsedUrl{"http", "user@host", 81}},
      {"http://host:0", ParsedUrl{"http", "host", 0}},
      {"http://host:00080", ParsedUrl{"http", "host", 80}},
      {"http://host:65535", ParsedUrl{"http", "host", 65535}},
      {"git+ssh://h", ParsedUrl{"git+ssh", "h", std::nullopt}},
      {"A.b-C1://h", ParsedUrl{"a.b-c1", "h", std::nullopt}},
      // Only ASCII letters change case.
      {"http://H\xC3\x89LLO.example", ParsedUrl{"http", "h\xC3\x89llo.example", std::nullopt}},
      {"http://host:65536", std::nullopt},
      {"http://host:99999999999999999999999", std::nullopt},
      {"http://:80", std::nullopt},
      {"://host", std::nullopt},
      {"example.com/path", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://?q", std::nullopt},
      {"http://#f", std::nullopt},
      {" http://host", std::nullopt},
      {"h_t://host", std::nullopt},
      {"h\xC3\xA9://host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_url(c.input), c.expected) << c.input;
  }
}

TEST(FormatOrigin, LeavesOutOnlyTheSchemesDefaultPort) {
  // The port is left out only for http with 80 and https with 443. Another scheme's usual port,
  // such as 21 for ftp, is written, and so is port 0.
  const std::pair<ParsedUrl, const char*> cases[] = {
      {{"http", "h", 80}, "http://h"},        {{"https", "h", 443}, "https://h"},
      {{"http", "h", 8080}, "http://h:8080"}, {{"https", "h", 80}, "https://h:80"},
      {{"http", "h", 443}, "http://h:443"},   {{"ftp", "h", 21}, "ftp://h:21"},
      {{"http", "h", 0}, "http://h:0"},       {{"http", "[::1]", std::nullopt}, "http://[::1]"},
  };
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(format_origin(url), origin) << origin;
  }
}

TEST(NormalizeServerOrigin, AcceptsBareHttpOrigins) {
  // A single trailing slash is dropped. A colon with no port stays as parse_url kept it.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.COM:443/", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://[::1]:9630", "http://[::1]:9630"},
      {"http://host:", "http://host:"},
      {"http://host:0", "http://host:0"},
  };
  for (const auto& [input, origin] : cases) {
    EXPECT_EQ(normalize_server_origin(input), std::optional<std::string>(origin)) << input;
  }
}

TEST(NormalizeServerOrigin, RefusesAnythingBeyondTheOrigin) {
  // A path beyond "/", a query, a fragment, userinfo, a scheme other than http or https, a missing
  // scheme or host, or a port out of range each gives nullopt.
  for (const char* input : {
           "https://example.com/api",
           "https://example.com//",
           "https://example.com/?",
           "https://example.com?x=1",
           "https://example.com#top",
           "https://user@example.com",
           "https://user:pw@example.com:443",
           "ftp://example.com",
           "ws://example.com",
           "example.com",
           "https://",
           "https://example.com:70000",
       }) {
    EXPECT_EQ(normalize_server_origin(input), std::nullopt) << input;
  }
}

// A control byte, a space or DEL anywhere: the HTTP layer would reach what a
// C string (ending at the NUL) or a reader that drops blanks makes of it.
TEST(NormalizeServerOrigin, RefusesControlBytesSpacesAndDel) {
  using namespace std::string_literals;
  // Each input holds one byte from 0x00 to 0x20, or 0x7F, at the start, inside or at the end.
  const std::string cases[] = {
      "http://evil.example\0.trusted.example"s,
      "http://trusted.example\0"s,
      "http://trusted.example "s,
      " http://trusted.example"s,
      "http://trusted.example/ "s,
      "http://trusted .example"s,
      "http://trusted.example\t"s,
      "http://trusted\n.example"s,
      "http://trusted.example\r\n"s,
      "http://trusted.example:80\x0b"s,
      "http://\x01trusted.example"s,
      "http://trusted.example\x1f"s,
      "http://trusted.example\x7f"s,
      "ht\ttp://trusted.example"s,
  };
  for (const auto& input : cases) {
    EXPECT_EQ(normalize_server_origin(input), std::nullopt) << testing::PrintToString(input);
  }
  // Bytes above DEL are no control bytes: a host in UTF-8 stays as it was.
  EXPECT_EQ(normalize_server_origin("http://h\xC3\xA9llo.example"),
            std::optional<std::string>("http://h\xC3\xA9llo.example"));
}

// The cut that every reader of a URL shares: the authority ends at the first
// "/", "?" or "#", whatever follows in the text.
TEST(SplitUrl, AuthorityEndsAtTheFirstSlashQueryOrFragment) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* authority;
    const char* tail;
  };
  // split_url neither lower-cases nor checks, so an empty scheme or empty authority still splits.
  // An '@' after the first '/', '?' or '#' belongs to the tail, which leaves srv.example as the
  // authority.
  const Case cases[] = {
      {"https://srv.example#@evil.example/pkg", "https", "srv.example", "#@evil.example/pkg"},
      {"https://srv.example?@evil.example/pkg", "https", "srv.example", "?@evil.example/pkg"},
      {"https://srv.example/a@evil.example/pkg", "https", "srv.example", "/a@evil.example/pkg"},
      {"HTTP://u@h:1/p?q#f", "HTTP", "u@h:1", "/p?q#f"},
      {"http://h", "http", "h", ""},
      {"://h/", "", "h", "/"},
      {"http:///p", "http", "", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto pieces = split_url(c.input);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(pieces->scheme, c.scheme);
    EXPECT_EQ(pieces->authority, c.authority);
    EXPECT_EQ(pieces->tail, c.tail);
  }
  // Text without "://" has no scheme to split off.
  EXPECT_FALSE(split_url("srv.example/pkg").has_value());
}

}  // namespace
}  // namespace varnimoth::protocol
