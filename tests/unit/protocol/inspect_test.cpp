/*
 * Checks how an inspect result is read and how captured program output is decoded.
 * parse_inspect_result either fills a result or returns a ProtocolError of kind
 * InvalidInspectResult whose message names the first rule that failed. The optional task
 * definition is read leniently, so a member of the wrong type keeps its default.
 * decode_output_text picks UTF-16 or UTF-8 from a leading byte order mark and turns invalid input
 * into U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "varnimoth/protocol/inspect.h"
#include "varnimoth/protocol/output_text.h"

namespace varnimoth::protocol {
namespace {

using namespace std::string_literals;

// The service object is left open after content so that inspect() can append more members before
// closing it. JSON reads the doubled backslash in path as one, so the path is expected with a
// single backslash.
constexpr const char* kService =
    R"("service":{"kind":"scheduled-task","name":"Varnimoth Daemon prod","path":"\\Varnimoth Daemon prod","content":"<Task/>")";

std::string inspect(std::string_view service_extra = "") {
  std::string service = kService;
  if (!service_extra.empty()) service += "," + std::string(service_extra);
  // The closing "}}" ends the service object and then the outer one. An empty service_extra gives
  // the smallest valid result.
  return R"({"buildId":"20261129165533-08a4b0a62c11",)" + service + "}}";
}

TEST(InspectResult, ReadsBuildAndService) {
  auto result = parse_inspect_result(inspect());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->buildId, "20261129165533-08a4b0a62c11");
  EXPECT_EQ(result->service.kind, "scheduled-task");
  EXPECT_EQ(result->service.name, "Varnimoth Daemon prod");
  EXPECT_EQ(result->service.path, "\\Varnimoth Daemon prod");
  EXPECT_EQ(result->service.content, "<Task/>");
  EXPECT_FALSE(result->service.definition.has_value());

  // A definition that is present but not an object does not fail the result; it reads as absent.
  for (const char* definition : {"null", "\"x\"", "[]", "1"}) {
    auto other = parse_inspect_result(inspect(std::string(R"("definition":)") + definition));
    ASSERT_TRUE(other.has_value()) << definition;
    EXPECT_FALSE(other->service.definition.has_value()) << definition;
  }
}

TEST(InspectResult, NamesTheFirstFault) {
  const std::string kind = "InvalidInspectResult";
  // Each text breaks one rule after the earlier rules pass, which fixes the order of checks:
  // object, then buildId, then service as an object, then the service's string fields. A buildId
  // that is empty or a number counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "inspect output is not an object"},
      {R"({"service":{}})", "inspect output has no buildId"},
      {R"({"buildId":"","service":{}})", "inspect output has no buildId"},
      {R"({"buildId":7,"service":{}})", "inspect output has no buildId"},
      {R"({"buildId":"b"})", "inspect output has no service"},
      {R"({"buildId":"b","service":[]})", "inspect output has no service"},
      {R"({"buildId":"b","service":{"name":"n","path":"p"}})", "inspect service.kind must be a non-empty string"},
      {R"({"buildId":"b","service":{"kind":"k","name":"n","path":"","content":"c"}})",
       "inspect service.path must be a non-empty string"},
      {R"({"buildId":"b","service":{"kind":"k","name":1,"path":"p","content":"c"}})",
       "inspect service.name must be a non-empty string"},
      {R"({"buildId":"b","service":{"kind":"k","name":"n","path":"p"}})",
       "inspect service.content must be a non-empty string"},
  };
  for (const auto& [text, message] : cases) {
    auto result = parse_inspect_result(text);
    ASSERT_FALSE(result.has_value()) << text;
    // ProtocolError is compared whole here, so kind and message must both match.
    EXPECT_EQ(result.error(), (ProtocolError{kind, message})) << text;
  }
  // 0xC0 alone is not valid UTF-8. The text also lacks a service, so only the kind is checked.
  EXPECT_EQ(parse_inspect_result("{\"buildId\":\"\xC0\"}").error().kind, kind);
}

TEST(InspectResult, ReadsTheDefinitionLeniently) {
  // Wrong-typed members fall back to their defaults: a number for workingDirectory, strings or
  // numbers for flags, null, 3.0 and "5". The unknown key is ignored. An integer -1 is kept.
  auto result = parse_inspect_result(inspect(R"("definition":{
      "taskName":"Varnimoth Daemon prod","desktopExecutablePath":"C:\\App\\varnimoth-desktop.exe",
      "arguments":"supervise-daemon","workingDirectory":7,"logonType":"Interactive",
      "stopOnIdleEnd":true,"triggerAtLogon":"true","startWhenAvailable":1,
      "allowStartIfOnBatteries":true,"dontStopIfGoingOnBatteries":null,
      "restartCount":3.0,"restartIntervalMinutes":-1,"repetitionIntervalMinutes":"5",
      "description":"d","userId":"alice","triggerUserId":"alice","executionTimeLimitZero":true,
      "unknownKey":{}})"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->service.definition.has_value());
  TaskDefinition expected;
  expected.taskName = "Varnimoth Daemon prod";
  expected.desktopExecutablePath = "C:\\App\\varnimoth-desktop.exe";
  expected.arguments = "supervise-daemon";
  expected.logonType = "Interactive";
  expected.stopOnIdleEnd = true;
  expected.allowStartIfOnBatteries = true;
  expected.restartIntervalMinutes = -1;
  expected.description = "d";
  expected.userId = "alice";
  expected.triggerUserId = "alice";
  expected.executionTimeLimitZero = true;
  EXPECT_EQ(*result->service.definition, expected);

  // restartCount takes only integers that fit in int64. One past either limit gives 0, and so does
  // exponent notation. -0 reads as zero.
  const std::pair<const char*, std::int64_t> numbers[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"1e3", 0},
      {"-0", 0},
  };
  for (const auto& [text, value] : numbers) {
    auto parsed = parse_inspect_result(inspect(std::string(R"("definition":{"restartCount":)") + text + "}"));
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->service.definition->restartCount, value) << text;
  }
}

TEST(DecodeOutputText, FollowsTheByteOrderMark) {
  // The mark is consumed once and dropped, and without a mark the bytes are UTF-8. A second UTF-16
  // mark therefore decodes to U+FEFF in the output, and a doubled UTF-8 mark keeps one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xFF\xFE"s, ""},
      {"\xFE\xFF"s, ""},
      {"\xFF\xFE"
       "A\0B\0"s,
       "AB"},
      {"\xFF\xFE"
       "A\0B\0C"s,
       "AB"},  // odd trailing byte dropped
      {"\xFE\xFF"
       "\0A\0B\0"s,
       "AB"},
      {"\xFF\xFE"
       "\x3D\xD8\x00\xDE"s,
       "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\xFF\xFE"
       "\x3D\xD8"
       "A\0"s,
       "\xEF\xBF\xBD"
       "A"},  // lone high surrogate
      {"\xFE\xFF"
       "\xDE\x00\0A"s,
       "\xEF\xBF\xBD"
       "A"},  // lone low surrogate
      {"\xFF\xFE"
       "\xFF\xFE"
       "A\0"s,
       "\xEF\xBB\xBF"
       "A"},  // a second mark is content
      {"\xFF"s, "\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF"s, ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"s, "\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF"
       "x"s,
       "x"},
      {"A\0B\0"s, "A\0B\0"s},  // UTF-16 without a mark reads as UTF-8
      // One U+FFFD per maximal invalid subpart.
      {"a\xE2\x82"
       "b"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3"s, "\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(decode_output_text(bytes), text) << testing::PrintToString(bytes);
  }
}

TEST(DecodeOutputText, PairsBytesByEndianness) {
  // The odd third byte has no partner and is dropped. Bytes 01 02 give 0x0201 read little-endian
  // and 0x0102 read big-endian.
  EXPECT_EQ(decode_utf16le_pairs("\x01\x02\x03"s), u"\u0201");
  EXPECT_EQ(decode_utf16be_pairs("\x01\x02\x03"s), u"\u0102");
  EXPECT_EQ(decode_utf16le_pairs(""), u"");
}

}  // namespace
}  // namespace varnimoth::protocol
