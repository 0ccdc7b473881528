#include <gtest/gtest.h>

#include "varnimoth/protocol/url.h"

namespace varnimoth::protocol {
namespace {

struct ParseCase {
  const char* input;
  std::optional<ParsedUrl> expected;
};

TEST(ParseUrl, SplitsSchemeHostAndPort) {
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

}  // namespace
}  // namespace varnimoth::protocol
