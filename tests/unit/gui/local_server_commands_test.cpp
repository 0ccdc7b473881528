// The four local-server commands through the dispatcher, against the fake wsl.exe.
#include <gtest/gtest.h>

#include <future>

#include "common/json.h"
#include "fake_shell.h"
#include "fakes/wsl/fake_wsl_support.h"
#include "gui/dispatcher.h"
#include "gui/local_server_commands.h"

namespace gui_tests {
namespace {

using vdesk::gui::testing::FakeWsl;

shell::ReplyPayload call(FakeApp& app, const std::shared_ptr<gui::CommandRegistry>& bodies, const std::string& name) {
  auto reply = std::make_shared<std::promise<shell::ReplyPayload>>();
  auto future = reply->get_future();
  shell::Invoke invoke;
  invoke.command = name;
  invoke.page_url = "varnimoth://localhost/index.html";
  invoke.window_label = invoke.webview_label = "main";
  invoke.args = std::string("{}");
  invoke.responder = shell::Responder(name, [reply](shell::ReplyPayload p) { reply->set_value(std::move(p)); });
  EXPECT_TRUE(gui::dispatch_command(app, bodies, invoke));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

TEST(LocalServerCommands, AnswerThroughTheDispatcherWithTheirRecords) {
  FakeWsl wsl("commands");
  wsl.listing("* Ubuntu Running 2\n");
  wsl.probe_answers("distro=Ubuntu\nsudo=nopass\ndocker=found\naccess=user\ncompose=ok\n");
  wsl.deploy_env(std::nullopt);
  FakeApp app;
  auto bodies = std::make_shared<gui::CommandRegistry>();
  gui::install_local_server_commands(*bodies);
  const std::string status = gui::serialize_local_server_status(gui::local_server_status());

  for (const char* name : {"local_server_status", "local_server_start"}) {
    SCOPED_TRACE(name);
    const auto reply = call(app, bodies, name);
    EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::json);
    EXPECT_EQ(reply.json, status);
  }

  wsl.answer("13-compose", "COMPOSE=", "", 0);
  auto reply = call(app, bodies, "local_server_stop");
  EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::json);
  EXPECT_EQ(reply.json, status);

  // Stop fails with plain text, not with a CommandError object.
  wsl.answer("13-compose", "COMPOSE=", "", 9, "compose broke\n");
  reply = call(app, bodies, "local_server_stop");
  EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::error);
  EXPECT_EQ(reply.json, R"("compose broke")");
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace gui_tests
