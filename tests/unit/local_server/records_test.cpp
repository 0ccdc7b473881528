// The records' JSON forms and the pure rules of the local server.
#include <gtest/gtest.h>

#include "local_server/local_server.h"
#include "platform/child_process.h"

namespace vdesk::local_server {
namespace {

// Keys come out in a fixed order on one line with no spaces. Unset optional fields are written as
// null, and empty strings and false stay as they are.
TEST(LocalServerRecords, EmptyStatusIsOneLineWithEveryKeyInOrder) {
  EXPECT_EQ(serialize_local_server_status(empty_local_server_status("prod")),
            R"({"guidance":"","wsl":null,"docker":{"found":false,"running":false,"compose":false},"detail":"",)"
            R"("installed":false,"running":false,"initialized":null,"serverBuildId":null,"searchState":null,)"
            R"("publicUrl":null,"localOnly":false,"bootstrapCode":null,"deployment":"prod","error":null})");
}

// An initialized value of false is written as false, not null. Quotes and the newline in the error
// are escaped, and non-ASCII text passes through as UTF-8.
TEST(LocalServerRecords, SetFieldsKeepTheirPlaceAndFalseIsNotNull) {
  auto s = empty_local_server_status("dev-2");
  s.wsl = WslState{true, "", false};
  s.docker = {true, true, false};
  s.initialized = false;
  s.server_build_id = "20260101000000-abcdefabcdef";
  s.public_url = "http://localhost:19630";
  s.local_only = true;
  s.error = "第 \"1\" 行\n第二行";
  EXPECT_EQ(serialize_local_server_status(s),
            R"({"guidance":"","wsl":{"available":true,"distro":"","stopped":false},)"
            R"("docker":{"found":true,"running":true,"compose":false},"detail":"","installed":false,)"
            R"("running":false,"initialized":false,"serverBuildId":"20260101000000-abcdefabcdef","searchState":null,)"
            R"("publicUrl":"http://localhost:19630","localOnly":true,"bootstrapCode":null,"deployment":"dev-2",)"
            R"("error":"第 \"1\" 行\n第二行"})");
}

// A successful result resolves to the serialized status. A CommandError rejects with a JSON object
// holding only code and message, with the message escaped like any other string.
TEST(LocalServerRecords, ReplyResolvesWithTheStatusAndRejectsWithTheErrorObject) {
  const LocalServerResult ok = empty_local_server_status("prod");
  ASSERT_TRUE(local_server_reply(ok).has_value());
  EXPECT_EQ(*local_server_reply(ok), serialize_local_server_status(*ok));

  const LocalServerResult busy = std::unexpected(CommandError{"installing", kInstallingMessage});
  ASSERT_FALSE(local_server_reply(busy).has_value());
  EXPECT_EQ(local_server_reply(busy).error(), R"({"code":"installing","message":"正在安装，请稍候"})");

  const LocalServerResult tail = std::unexpected(CommandError{"install_failed", "a \"quoted\"\r\nline\\"});
  EXPECT_EQ(local_server_reply(tail).error(), R"({"code":"install_failed","message":"a \"quoted\"\r\nline\\"})");
  // The internal helper fills in the code internal_error and keeps the message.
  EXPECT_EQ(CommandError::internal("x"), (CommandError{"internal_error", "x"}));
}

TEST(LocalServerRecords, LogLinePayload) {
  EXPECT_EQ(serialize_local_server_log_line(""), R"({"line":""})");
  EXPECT_EQ(serialize_local_server_log_line("步骤 1/3: \"pull\"\t"), R"({"line":"步骤 1/3: \"pull\"\t"})");
}

// Values up to 0x7fffffff print in decimal. Any value with the high bit set prints as lowercase
// hex.
TEST(LocalServerRules, ExitStatusText) {
  EXPECT_EQ(platform::exit_status_text(0), "exit code: 0");
  EXPECT_EQ(platform::exit_status_text(3), "exit code: 3");
  EXPECT_EQ(platform::exit_status_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(platform::exit_status_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(platform::exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

// Text counts as UTF-16 when at least half of its byte pairs have a zero high byte. "A\0BC" has
// one pair of two with a zero high byte, so "BC" is read as 0x4342, giving e4 8d 82. With zero
// pairs, the single byte "*" also counts as UTF-16 and is dropped.
TEST(LocalServerRules, ListingDecoding) {
  const std::string utf8 = "  NAME      STATE    VERSION\r\n* Ubuntu    Running  2\r\n  Debian    Stopped  1\r\n";
  std::string utf16;
  for (const char c : utf8) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(decode_wsl_listing(utf8), utf8);
  EXPECT_EQ(decode_wsl_listing(utf16), utf8);
  EXPECT_EQ(decode_wsl_listing(utf16 + "x"), utf8);  // a last odd byte is dropped
  EXPECT_EQ(decode_wsl_listing("*"), "");
  EXPECT_EQ(decode_wsl_listing(""), "");
  // A lone surrogate in UTF-16 and a bad byte in UTF-8 both become U+FFFD.
  EXPECT_EQ(decode_wsl_listing(std::string("a\0\x00\xd8", 4)), "a\xef\xbf\xbd");
  EXPECT_EQ(decode_wsl_listing("ab\xff"), "ab\xef\xbf\xbd");
  // Exactly half of the pairs with a zero high byte is still UTF-16.
  EXPECT_EQ(decode_wsl_listing(std::string("A\0BC", 4)), "A\xe4\x8d\x82");
}

// The default is the first line whose star is followed by whitespace. Its first three fields are
// name, state and version, so "My Distro" splits into name and state. A line with only a name is
// skipped. Versions "+2", "256" and "2a" give 2, none and none. Ideographic spaces, tabs and
// no-break spaces all separate fields.
TEST(LocalServerRules, DefaultDistroLine) {
  struct Case {
    std::string listing;
    std::optional<WslDistro> want;
  };
  const Case cases[] = {
      {"* Ubuntu Running 2\n", WslDistro{"Ubuntu", "Running", 2}},
      {"  NAME STATE VERSION\n  Debian Stopped 2\n* Ubuntu-22.04 Stopped 1\r\n",
       WslDistro{"Ubuntu-22.04", "Stopped", 1}},
      {"* Ubuntu Running\n", WslDistro{"Ubuntu", "Running", std::nullopt}},
      {"*Ubuntu Running 2\n", std::nullopt},
      {"* My Distro Running 2\n", WslDistro{"My", "Distro", 2}},
      {"* Ubuntu Running +2\n", WslDistro{"Ubuntu", "Running", 2}},
      {"* Ubuntu Running 256\n", WslDistro{"Ubuntu", "Running", std::nullopt}},
      {"* Ubuntu Running 2a\n", WslDistro{"Ubuntu", "Running", std::nullopt}},
      {"* Ubuntu\n* Debian Running 2\n", WslDistro{"Debian", "Running", 2}},
      {"\xe3\x80\x80*\xe3\x80\x80Ubuntu\tRunning\xc2\xa0 2  ", WslDistro{"Ubuntu", "Running", 2}},
      {"Windows Subsystem for Linux has no installed distributions.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(parse_default_distro(c.listing), c.want);
  }
}

// Lines starting with '#' after leading whitespace are skipped. Each line splits at its first '=',
// and the key and value are trimmed, including the stray CRs. Lines without '=' are dropped,
// quotes are kept, an empty key is allowed, a later duplicate wins and keys are case-sensitive.
TEST(LocalServerRules, ParseEnvFile) {
  const auto env = parse_env_file(
      "# comment\n"
      "   # indented comment\n"
      "  PORT = 8080 \r\r\n"
      "URL=http://x/?a=b=c\n"
      "no equals sign\n"
      "EMPTY=\n"
      "QUOTED=\"a b\"\n"
      "=orphan\n"
      "KEY=first\n"
      "KEY=second\n"
      "key=lower");
  const EnvMap want{{"PORT", "8080"}, {"URL", "http://x/?a=b=c"}, {"EMPTY", ""},   {"QUOTED", "\"a b\""},
                    {"", "orphan"},   {"KEY", "second"},          {"key", "lower"}};
  EXPECT_EQ(env, want);
  EXPECT_TRUE(parse_env_file("").empty());
  EXPECT_TRUE(parse_env_file("\n\n").empty());
}

TEST(LocalServerRules, AccessAddressHostAndLocalOnly) {
  struct Case {
    const char* address;
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:19630", "localhost", true},
      {"http://127.0.0.1", "127.0.0.1", true},
      {"http://[::1]:19630/app", "::1", true},
      {"https://user:pw@localhost:8443/x", "localhost", true},
      {"http://a@b@127.0.0.1/", "127.0.0.1", true},
      {"localhost:19630", "localhost", true},
      {"http://[[::1]]/", "::1", true},
      {"http://LOCALHOST:19630", "LOCALHOST", false},
      {"http://192.168.1.20:19630", "192.168.1.20", false},
      {"http://localhost.example.com", "localhost.example.com", false},
      {"http://127.0.0.1://x", "127.0.0.1", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(access_address_host(c.address), c.host);
    EXPECT_EQ(is_local_only_address(c.address), c.local);
  }
}

TEST(LocalServerRules, ProbeScriptIsTheFixedText) {
  // Pins the script text, so any edit to kProbeScript must update this length. The probe tests
  // also find the script by its opening printf, so changing that start breaks their matching.
  EXPECT_EQ(kProbeScript.size(), 619u);
  EXPECT_TRUE(kProbeScript.starts_with("\nprintf 'distro=%s\\n' \"$WSL_DISTRO_NAME\"\nif command -v sudo"));
  EXPECT_TRUE(kProbeScript.ends_with("  echo 'compose=missing'\nfi\n"));
}

}  // namespace
}  // namespace vdesk::local_server
