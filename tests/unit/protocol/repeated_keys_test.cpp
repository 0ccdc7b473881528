// A key given twice could be read either way by another JSON reader, so the
// records refuse it instead of picking one; only the lenient task definition
// falls back to its default.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varnimoth/protocol/daemon_runtime.h"
#include "varnimoth/protocol/desktop_sync.h"
#include "varnimoth/protocol/inspect.h"

namespace varnimoth::protocol {
namespace {

TEST(RepeatedKeys, RefusedByTheRecordReaders) {
  using Reader = std::function<std::optional<ProtocolError>(std::string_view)>;
  // Reduces any expected-like result to its error, or nullopt on success, so that readers
  // returning different value types fit one table.
  auto error_of = [](auto result) -> std::optional<ProtocolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each text repeats a key that its reader uses, at the top level or nested as in
  // computerControl.register.state. The reader must refuse the text with its own error kind.
  const std::tuple<const char*, Reader, const char*> cases[] = {
      {"InvalidEndpointResponse", [&](std::string_view t) { return error_of(parse_sync_response(t, "https://h")); },
       R"({"action":"none","action":"install"})"},
      {"InvalidEndpointResponse", [&](std::string_view t) { return error_of(parse_sync_response(t, "https://h")); },
       R"({"action":"install","buildId":"b","path":"/a","path":"/b","sha256":"x"})"},
      {"InvalidRuntimeState", [&](std::string_view t) { return error_of(parse_runtime_state(t)); },
       R"({"port":1,"port":2,"instanceId":"i"})"},
      {"InvalidDaemonStatus", [&](std::string_view t) { return error_of(parse_daemon_status(t)); },
       R"({"status":"ok","status":"failed"})"},
      {"InvalidDaemonStatus", [&](std::string_view t) { return error_of(parse_daemon_status(t)); },
       R"({"computerControl":{"register":{"state":"registered","state":"pending"}}})"},
      {"InvalidInspectResult", [&](std::string_view t) { return error_of(parse_inspect_result(t)); },
       R"({"buildId":"a","buildId":"b","service":{}})"},
  };
  for (const auto& [kind, read, text] : cases) {
    auto error = read(text);
    ASSERT_TRUE(error.has_value()) << text;
    EXPECT_EQ(error->kind, kind) << text;
  }
  // Keys the records do not read may repeat.
  EXPECT_TRUE(parse_sync_response(R"({"action":"none","x":1,"x":2})", "https://h").has_value());
}

TEST(RepeatedKeys, GiveTheDefaultInATaskDefinition) {
  // The repeated restartCount reads as its default 0, while arguments beside it is still read. The
  // definition loses only that field, not the whole result.
  auto result = parse_inspect_result(R"({"buildId":"b","service":{"kind":"k","name":"n","path":"p","content":"c",)"
                                     R"("definition":{"restartCount":3,"restartCount":4,"arguments":"a"}}})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->service.definition.has_value());
  EXPECT_EQ(result->service.definition->restartCount, 0);
  EXPECT_EQ(result->service.definition->arguments, "a");
}

}  // namespace
}  // namespace varnimoth::protocol
