// Each record reader takes one JSON value and nothing after it but white
// space. A NUL byte must not end the text early: whatever follows it would
// otherwise be ignored.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varnimoth/protocol/daemon_config.h"
#include "varnimoth/protocol/daemon_runtime.h"
#include "varnimoth/protocol/desktop_sync.h"
#include "varnimoth/protocol/inspect.h"

namespace varnimoth::protocol {
namespace {

using namespace std::string_literals;

TEST(RecordText, NothingButWhiteSpaceAfterTheValue) {
  using Reader = std::function<std::optional<ProtocolError>(std::string_view)>;
  auto error_of = [](auto result) -> std::optional<ProtocolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each reader gets one minimal valid record, so a failure can only come from the appended tail.
  const std::tuple<const char*, Reader, std::string> cases[] = {
      {"InvalidConfig", [&](std::string_view t) { return error_of(parse_daemon_config(t)); },
       R"({"serverUrl":"https://h","computerId":42,"computerToken":"42.abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234"})"},
      {"InvalidEndpointResponse", [&](std::string_view t) { return error_of(parse_sync_response(t, "https://h")); },
       R"({"action":"none"})"},
      {"InvalidRuntimeState", [&](std::string_view t) { return error_of(parse_runtime_state(t)); },
       R"({"port":1,"instanceId":"i"})"},
      {"InvalidDaemonStatus", [&](std::string_view t) { return error_of(parse_daemon_status(t)); },
       R"({"status":"ok"})"},
      {"InvalidInspectResult", [&](std::string_view t) { return error_of(parse_inspect_result(t)); },
       R"({"buildId":"b","service":{"kind":"k","name":"n","path":"p","content":"c"}})"},
  };
  for (const auto& [kind, read, valid] : cases) {
    // Space, tab, carriage return and newline may follow the value.
    ASSERT_EQ(read(valid + " \t\r\n"), std::nullopt) << valid;
    // A NUL, a NUL followed by text, a space then a NUL, a stray letter and a form feed (not JSON
    // white space) must each be refused with the reader's own kind.
    for (const std::string& tail : {"\0"s, "\0junk"s, " \0]]"s, "x"s, "\f"s}) {
      auto error = read(valid + tail);
      ASSERT_TRUE(error.has_value()) << valid << testing::PrintToString(tail);
      EXPECT_EQ(error->kind, kind) << valid << testing::PrintToString(tail);
    }
  }
}

}  // namespace
}  // namespace varnimoth::protocol
