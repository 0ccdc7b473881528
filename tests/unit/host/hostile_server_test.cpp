// The resident host against a platform server that misbehaves: whatever the
// server does, the loop keeps seeing the quit marker.
#include <gtest/gtest.h>

#include "host_rig.h"

namespace vdesk::host {
namespace {

using namespace rigging;

TEST(HostileServer, TricklingAnswerDoesNotHoldTheQuitMarker) {
  // A desktop/sync answer of 100,000 bytes, four a second: only the limit on
  // the whole attempt (one heartbeat period, 10 s) ends it; each byte comes
  // well inside the 2.5 s receive window, however loaded the machine.
  HostRig rig("trickle");
  rig.connector({{"buildId", kOld}});
  std::string body = R"({"action":"none"})";
  body.resize(100000, ' ');
  rig.server.script_sync({fakes::SyncAnswer::trickle(body, 250ms)});
  RunningHost host;
  ASSERT_TRUE(fakes::eventually([&] { return !rig.server.requests_to(fakes::kSyncPath).empty(); }, 60s))
      << "waited for the first heartbeat\n"
      << host.errors();
  const auto marked = std::chrono::steady_clock::now();
  rig.quit();
  // About one period: the attempt's 10 s, then the next turn sees the marker.
  EXPECT_EQ(host.wait(30s), 0u) << host.errors();
  EXPECT_LT(std::chrono::steady_clock::now() - marked, 30s);
  EXPECT_TRUE(contains(host.errors(), "desktop/sync failed: Operation timed out after 10000 milliseconds"))
      << host.errors();
  EXPECT_TRUE(contains(rig.log(), "host-stop reason=quit-marker")) << rig.log();
}

}  // namespace
}  // namespace vdesk::host
