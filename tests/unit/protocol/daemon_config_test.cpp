/*
 * Tests parse_daemon_config, which reads a JSON object holding serverUrl, computerId and
 * computerToken. It returns either the normalised fields or an InvalidConfig error whose message
 * names the first fault. Small builders assemble the config text: token joins an id and a secret
 * with a dot, json_string quotes text, config wraps members in braces, and valid_members fills in
 * a passing set in which any one member can be swapped for a bad one. The cases pin the order of
 * checks (shape, unknown keys, missing keys, then computerId, serverUrl and computerToken) and
 * that no error message ever repeats the secret.
 */
#include <gtest/gtest.h>

#include <string>

#include "varnimoth/protocol/daemon_config.h"

namespace varnimoth::protocol {
namespace {

// 43 characters of the URL-safe alphabet.
constexpr std::string_view kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// Builds "<id>.<secret>". The parser wants a decimal id equal to computerId, one dot, then exactly
// 43 Base64URL characters.
std::string token(std::string_view id, std::string_view secret = kSecret) {
  return std::string(id) + "." + std::string(secret);
}

// Adds quotes but escapes nothing, so it only suits text without quotes, backslashes or control
// bytes.
std::string json_string(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

// Members are inserted verbatim, so a caller can append extra or repeated keys after
// valid_members().
std::string config(std::string_view members) {
  std::string text = "{";
  text += members;
  text += '}';
  return text;
}

std::string valid_members(std::string_view server_url = R"("https://platform.example")", std::string_view id = "42",
                          std::string_view tok = "") {
  std::string text = R"("serverUrl":)";
  text += server_url;
  text += R"(,"computerId":)";
  text += id;
  text += R"(,"computerToken":)";
  // An empty tok selects the quoted id-42 token, so an empty token value can't be passed through
  // this helper.
  if (tok.empty()) {
    text += json_string(token("42"));
  } else {
    text += tok;
  }
  return text;
}

// Expected messages are compared byte for byte with the parser's error text.
constexpr const char* kRequires = "daemon config requires computerId, serverUrl and computerToken";
constexpr const char* kBadId = "daemon config computerId must be a positive safe integer";
constexpr const char* kBadOrigin = "daemon config serverUrl must be an HTTP(S) origin URL";
constexpr const char* kTokenForm = "daemon config computerToken must be computerId followed by 43 Base64URL characters";
constexpr const char* kTokenId = "daemon config computerToken must encode the same computerId";

// A refusal must carry the kind InvalidConfig and exactly the expected message. The config text is
// streamed on failure to show which case broke.
void expect_refused(const std::string& text, std::string_view message) {
  auto result = parse_daemon_config(text);
  ASSERT_FALSE(result.has_value()) << text;
  EXPECT_EQ(result.error().kind, "InvalidConfig") << text;
  EXPECT_EQ(result.error().message, message) << text;
}

// Scheme and host are lower-cased, the default port 80 and the trailing slash are dropped, and key
// order in the file does not matter.
TEST(DaemonConfig, AcceptsAndNormalisesAValidFile) {
  auto result = parse_daemon_config(R"({ "computerToken": ")" + token("42") +
                                    R"(", "serverUrl": "HTTP://Platform.Example:80/", "computerId": 42 })");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->serverUrl, "http://platform.example");
  EXPECT_EQ(result->computerToken, token("42"));
  EXPECT_EQ(result->computerId, 42u);

  // 2^53 − 1 is the largest computerId accepted, and the token must carry the same id.
  auto largest = parse_daemon_config(
      config(valid_members(R"("https://h")", "9007199254740991", json_string(token("9007199254740991")))));
  ASSERT_TRUE(largest.has_value()) << largest.error().message;
  EXPECT_EQ(largest->computerId, 9007199254740991u);
}

TEST(DaemonConfig, ChecksTheShapeFirst) {
  expect_refused("[]", "daemon config must be an object");
  expect_refused("\"x\"", "daemon config must be an object");
  expect_refused("null", "daemon config must be an object");
  // An unknown key wins over a missing one; the first in byte order is named
  // (upper-case letters sort before lower-case ones).
  expect_refused(R"({"serverUrl":"https://h","zeta":1,"Alpha":2})", "daemon config has an unknown field: Alpha");
  expect_refused("{\"\xC3\xA9\":1,\"z\":2}", "daemon config has an unknown field: z");  // 0xC3 sorts after "z"
  // Key names are case sensitive: serverURL is unknown even though serverUrl is also present.
  expect_refused(config(valid_members() + R"(,"serverURL":"https://h")"),
                 "daemon config has an unknown field: serverURL");
  // With no unknown key, any missing required key gives one message that lists all three.
  expect_refused(R"({"serverUrl":"https://h","computerId":42})", kRequires);
  expect_refused("{}", kRequires);
}

TEST(DaemonConfig, ChecksEachFieldInOrder) {
  // Rejected ids are zero, a negative, a whole number written as 1.0 or 1e3, 2^53 (one past the
  // largest safe integer), a value past 64 bits, and a string. serverUrl must be a bare http or
  // https origin: a path, query, fragment, user info, another scheme, a NUL, a space or DEL is
  // refused. A serverUrl or token that isn't a string is reported as absent.
  const std::pair<std::string, std::string_view> cases[] = {
      // computerId comes before the other two fields.
      {valid_members("1", "0"), kBadId},
      {valid_members(R"("https://h")", "0"), kBadId},
      {valid_members(R"("https://h")", "-1"), kBadId},
      {valid_members(R"("https://h")", "1.0"), kBadId},
      {valid_members(R"("https://h")", "1e3"), kBadId},
      {valid_members(R"("https://h")", "9007199254740992"), kBadId},
      {valid_members(R"("https://h")", "18446744073709551616"), kBadId},
      {valid_members(R"("https://h")", R"("42")"), kBadId},
      {valid_members("42", "42", "null"), "daemon config has no serverUrl"},
      {valid_members("null"), "daemon config has no serverUrl"},
      {valid_members(R"("https://h/api")"), kBadOrigin},
      {valid_members(R"("https://h?x=1")"), kBadOrigin},
      {valid_members(R"("https://h#f")"), kBadOrigin},
      {valid_members(R"("https://u@h")"), kBadOrigin},
      {valid_members(R"("ftp://h")"), kBadOrigin},
      // The token would go to whatever an HTTP layer makes of these.
      {valid_members(R"("http://evil.example\u0000.trusted.example")"), kBadOrigin},
      {valid_members(R"("https://h ")"), kBadOrigin},
      {valid_members(R"("https://h\u007f")"), kBadOrigin},
      {valid_members(R"("https://h")", "42", "42"), "daemon config has no computerToken"},
      {valid_members(R"("https://h")", "42", "null"), "daemon config has no computerToken"},
  };
  for (const auto& [members, message] : cases) expect_refused(config(members), message);
}

// Each malformed token must fail the form check before any comparison with computerId.
TEST(DaemonConfig, ChecksTheTokenForm) {
  const std::string bad_tokens[] = {
      "42" + std::string(kSecret),                        // no "."
      "." + std::string(kSecret),                         // no id
      token("042"),                                       // leading zero
      token("+42"),                                       // sign
      token("4a"),                                        // letters
      token("42", kSecret.substr(1)),                     // 42 characters
      token("42", std::string(kSecret) + "x"),            // 44 characters
      token("42", "+" + std::string(kSecret.substr(1))),  // standard Base64
      token("42", "/" + std::string(kSecret.substr(1))),
      token("42", "=" + std::string(kSecret.substr(1))),
      token("42", "." + std::string(kSecret.substr(1))),  // a second "."
      token("123456789012345678901"),                     // does not fit 64 bits
  };
  for (const auto& bad : bad_tokens) {
    expect_refused(config(valid_members(R"("https://h")", "42", json_string(bad))), kTokenForm);
  }
  // A well-formed token whose id differs is refused with kTokenId. 18446744073709551615 fits 64
  // bits, so it passes the form check and still mismatches 42, unlike the 21-digit id above.
  expect_refused(config(valid_members(R"("https://h")", "42", json_string(token("43")))), kTokenId);
  expect_refused(config(valid_members(R"("https://h")", "42", json_string(token("18446744073709551615")))), kTokenId);
}

// A duplicate serverUrl is refused rather than resolved to its first or last value. Only the kind
// is pinned here, not the message.
TEST(DaemonConfig, RefusesARepeatedKeyWithoutGuessing) {
  auto result = parse_daemon_config(config(valid_members() + R"(,"serverUrl":"https://other")"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, "InvalidConfig");
}

// Covers a trailing comma, a missing comma, byte 0x01 inside the token string, a leading UTF-8
// byte order mark, and an id that disagrees with the token. Each message is searched for the
// secret's first 8 characters.
TEST(DaemonConfig, MessagesNeverCarryTheToken) {
  const std::string broken[] = {
      config(valid_members()) + ",",
      "{\"computerToken\":\"" + token("42") + "\" \"computerId\":42}",
      "{\"computerToken\":\"" + token("42") + "\x01\"}",
      "\xEF\xBB\xBF" + config(valid_members()),
      config(valid_members(R"("https://h")", "7")),
  };
  for (const auto& text : broken) {
    auto result = parse_daemon_config(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.find(kSecret.substr(0, 8)), std::string::npos) << result.error().message;
  }
}

}  // namespace
}  // namespace varnimoth::protocol
