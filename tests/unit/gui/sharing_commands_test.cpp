// The four LAN-sharing commands as the dispatcher finds them.
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "gui/dispatcher_testing.h"
#include "gui/sharing_commands.h"

namespace gui_tests {
namespace {

TEST(SharingCommands, InstalledBodiesReplyWithStatusOrBusy) {
  FakeApp app;
  gui::CommandRegistry commands;
  shell::ManagedState state;
  gui::install_command_modules(commands, state);
  for (const char* name : {"local_server_sharing_status", "local_server_sharing_enable", "local_server_sharing_disable",
                           "local_server_sharing_start_iphlpsvc"})
    ASSERT_NE(commands.body(name), nullptr) << name;

  const gui::CommandArgs none(app, nullptr, {});
  // Status never fails, even when no system program can be found here.
  auto status = (*commands.body("local_server_sharing_status"))(none);
  ASSERT_EQ(status.kind(), gui::CommandOutcome::Kind::record);
  const auto reply = std::move(status).to_reply(*gui::find_command("local_server_sharing_status"));
  EXPECT_EQ(reply.kind, shell::ReplyPayload::Kind::json);
  EXPECT_TRUE(reply.json.starts_with(R"({"supported":true,)")) << reply.json;

  // While another change runs, each change command is refused at once.
  const auto claim = gui::SharingBusyClaim::try_claim();
  ASSERT_TRUE(claim.has_value());
  for (const char* name :
       {"local_server_sharing_enable", "local_server_sharing_disable", "local_server_sharing_start_iphlpsvc"}) {
    auto busy = (*commands.body(name))(none);
    ASSERT_EQ(busy.kind(), gui::CommandOutcome::Kind::error) << name;
    const auto refused = std::move(busy).to_reply(*gui::find_command(name));
    EXPECT_EQ(refused.json, "\"正在切换共享状态，请稍候\"") << name;
  }
}

}  // namespace
}  // namespace gui_tests
