// The four local-server commands through the dispatcher, against the fake wsl.exe.
#include <gtest/gtest.h>

#include "common/json.h"
#include "fakes/wsl/fake_wsl_support.h"
#include "gui/local_server_commands.h"
#include "page_call.h"

namespace gui_tests {
namespace {

using vdesk::local_server::testing::FakeWsl;

// Sends name through the dispatcher with an empty JSON object as arguments and a 60 s limit.
shell::ReplyPayload call(FakeApp& app, const std::shared_ptr<gui::CommandRegistry>& bodies, const std::string& name) {
  return dispatch(app, bodies, name, "{}", nullptr, std::chrono::seconds(60));
}

TEST(LocalServerCommands, AnswerThroughTheDispatcherWithTheirRecords) {
  FakeWsl wsl("commands");
  wsl.listing("* Ubuntu Running 2\n");
  wsl.probe_answers("distro=Ubuntu\nsudo=nopass\ndocker=found\naccess=user\ncompose=ok\n");
  wsl.deploy_env(std::nullopt);
  FakeApp app;
  auto bodies = std::make_shared<gui::CommandRegistry>();
  gui::install_local_server_commands(*bodies);
  // The expected reply is computed once from the library, so status and start must both answer
  // with exactly that record.
  const std::string status = local_server::serialize_local_server_status(local_server::local_server_status());

  for (const char* name : {"local_server_status", "local_server_start"}) {
    SCOPED_TRACE(name);
    const auto reply = call(app, bodies, name);
    EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::json);
    EXPECT_EQ(reply.json, status);
  }

  // The fake's compose step exits 0, so stop succeeds and replies the same status record.
  wsl.answer("13-compose", "COMPOSE=", "", 0);
  auto reply = call(app, bodies, "local_server_stop");
  EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::json);
  EXPECT_EQ(reply.json, status);

  // Stop fails with plain text, not with a CommandError object.
  wsl.answer("13-compose", "COMPOSE=", "", 9, "compose broke\n");
  reply = call(app, bodies, "local_server_stop");
  EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::error);
  // The error reply is the fake's stderr as a JSON string without its trailing newline, and no
  // event reaches the app.
  EXPECT_EQ(reply.json, R"("compose broke")");
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace gui_tests
