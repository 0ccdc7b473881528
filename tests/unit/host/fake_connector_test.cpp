// The fake connector's status endpoint, as later readiness and gate tests rely on it.
#include <httplib.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "host/worker.h"
#include "platform/files.h"

namespace vdesk::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(FakeConnector, StatusModes) {
  struct Case {
    json run;
    int status;
    std::string build;  // reported build id; empty: the body is no JSON object
  };
  const std::string own = "20260101000000-0123456789ab";
  const Case cases[] = {
      {{{"mode", "healthy"}}, 200, own},
      {{{"mode", "wrong-build"}}, 200, "20250101000000-ffffffffffff"},
      {{{"mode", "503"}}, 503, ""},
      {{{"mode", "bad-body"}}, 200, ""},
      {{{"mode", "slow"}, {"readyAfterMs", 60000}}, 503, ""},
  };
  const auto runtime_file =
      fakes::from_utf8(fakes::env("USERPROFILE").value()) / ".varnimoth-prod" / "daemon.runtime.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.dump());
    const auto dir = fakes::scratch("fake_status");
    std::filesystem::remove(runtime_file);
    const auto exe = fakes::make_connector(dir, {{"run", c.run}});
    auto job = spawn_in_job(exe, {"daemon", "run"}, dir / "daemon.log", dir, false);
    ASSERT_TRUE(job.has_value()) << job.error();
    json runtime;
    ASSERT_TRUE(fakes::eventually(
        [&] {
          runtime = json::parse(platform::read_file(runtime_file).value_or(""), nullptr, false);
          return runtime.is_object() && runtime.value("pid", 0u) == (*job)->pid();
        },
        60s));
    EXPECT_FALSE(runtime.value("instanceId", "").empty());
    EXPECT_EQ(runtime.value("buildId", ""), own);

    httplib::Client client("127.0.0.1", runtime["port"].get<int>());
    // The fake answers once it gets to run: a loaded machine can hold it for
    // longer than the client's own 5 s.
    client.set_connection_timeout(60s);
    client.set_read_timeout(60s);
    const auto res = client.Get("/api/daemon/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto body = json::parse(res->body, nullptr, false);
    if (c.build.empty()) {
      EXPECT_TRUE(c.status != 200 || !body.is_object());
    } else {
      EXPECT_EQ(body.value("status", ""), "ok");
      EXPECT_EQ(body.value("buildId", ""), c.build);
      EXPECT_EQ(body.value("instanceId", ""), runtime.value("instanceId", ""));
      EXPECT_EQ(body["computerControl"]["register"].value("state", ""), "registered");
    }
  }
}

}  // namespace
}  // namespace vdesk::host
