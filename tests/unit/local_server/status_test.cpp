// "deploy.env", the configured port, the health request and the status
// command, against the fake wsl.exe and a loopback health server.
#include "fakes/wsl/fake_wsl_support.h"

namespace vdesk::local_server {
namespace {

using namespace testing;

// The fake's probe answer for a distro named Ubuntu with docker found, user access and compose ok;
// every status case below expects DockerState{true, true, true} from it.
const std::string kDockerOk = "distro=Ubuntu\nsudo=password\ndocker=found\naccess=user\ncompose=ok\n";

// An absent file, an empty value, text, a sign other than '+' and values above 65535 all fall back
// to 19630. For example, "PORT=70000" gives 19630 and "PORT=+8081" gives 8081. Zero is kept as a
// port, the last PORT line wins, and spaces around the key and the value are dropped.
TEST(ServerConfig, ConfiguredPortAndTheFileRead) {
  struct Case {
    std::optional<std::string> env;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 19630}, {"", 19630},           {"PORT=8080", 8080},      {"PORT=+8081", 8081},
      {"PORT=0", 0},         {"PORT=70000", 19630}, {"PORT=-1", 19630},       {"PORT=abc", 19630},
      {"PORT=", 19630},      {"PORT=1\nPORT=2", 2}, {"  PORT = 9000 ", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<no file>"));
    FakeWsl wsl("port");
    wsl.deploy_env(c.env);
    EXPECT_EQ(configured_server_port(seams_for("dev1")), c.port);
  }
  // deploy.env is read by a login shell that cats the per-deployment config path with errors
  // discarded, and its text comes back unchanged.
  FakeWsl wsl("port-script");
  wsl.deploy_env("PORT=1");
  EXPECT_EQ(read_deploy_env(seams_for("dev1")), "PORT=1");
  EXPECT_EQ(wsl.calls().back()["command"],
            json::array({"sh", "-lc", "cat ~/deploy/varnimoth-dev1/config/deploy.env 2>/dev/null"}));
}

TEST(ServerHealthProbe, AnswersAndTheRequestSent) {
  HealthServer server;
  const auto http = platform::make_http_client();
  struct Case {
    int status;
    std::string body;
    std::optional<ServerHealth> want;
  };
  // Fields of the wrong type are left empty rather than failing the whole answer. A repeated
  // "ready" also leaves it empty, and a JSON array gives an empty ServerHealth. Non-JSON and 500
  // or 404 answers give nullopt, while a 302 answer is still read.
  const Case cases[] = {
      {200, R"({"ready":true,"initialized":false,"buildId":"b","deployment":"dev1","search":{"state":"ok"}})",
       ServerHealth{true, false, "b", "dev1", "ok"}},
      {200, R"({"ready":"yes","initialized":1,"buildId":5,"search":"ok"})", ServerHealth{}},
      {200, R"({"search":{"state":7},"ready":true,"ready":false})", ServerHealth{}},
      {200, R"([true])", ServerHealth{}},
      {200, "not json", std::nullopt},
      {500, R"({"ready":true})", std::nullopt},
      {404, "", std::nullopt},
      {302, R"({"ready":true})", ServerHealth{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.answer(c.status, c.body);
    // Even with extra slashes on the address, each probe reaches the server and sends "{}" as
    // application/json.
    EXPECT_EQ(probe_server_health(*http, server.url() + "///", 2s), c.want);
    EXPECT_EQ(server.last_body(), "{}");
    EXPECT_EQ(server.last_content_type(), "application/json");
  }
  // A refused connection and an unparsable address both come back as nullopt, not as an error.
  EXPECT_EQ(probe_server_health(*http, "http://127.0.0.1:1", 2s), std::nullopt);
  EXPECT_EQ(probe_server_health(*http, "not a url", 2s), std::nullopt);
}

TEST(StatusCommand, MergesConfigurationAndHealth) {
  HealthServer server;
  const std::string url = server.url();
  const std::string other_deployment = " 端口上运行的是另一个本机服务端，不是这个部署";
  struct Case {
    const char* name;
    std::string env;
    std::pair<int, std::string> health;
    bool installed, running, local_only;
    std::optional<bool> initialized;
    std::optional<std::string> build, public_url, bootstrap, error;
    std::string deployment;
    std::size_t requests;
  };
  // PUBLIC_URL, BOOTSTRAP_CODE and DEPLOYMENT fall back to their VARNIMOTH_SERVER_ names when
  // empty or missing. The build id and initialized come from the health answer, not from the file.
  // A health answer naming another deployment ("prod" against "dev1") leaves running false and
  // puts the port before the error text. A missing or non-loopback-self address sends no request.
  const Case cases[] = {
      {"running",
       "INSTALLED_BUILD_ID=b1\nPUBLIC_URL=" + url + "/\nBOOTSTRAP_CODE=K-1\nDEPLOYMENT=dev1\nPORT=+7000",
       {200, R"({"ready":true,"initialized":true,"buildId":"b1","search":{"state":"green"}})"},
       true,
       true,
       true,
       true,
       "b1",
       url + "/",
       "K-1",
       std::nullopt,
       "dev1",
       1},
      {"second choices",
       "INSTALLED_BUILD_ID=\nPUBLIC_URL=\nVARNIMOTH_SERVER_PUBLIC_URL=" + url +
           "\nVARNIMOTH_SERVER_BOOTSTRAP_CODE=K2\nVARNIMOTH_SERVER_DEPLOYMENT=other",
       {200, R"({"ready":false,"initialized":false})"},
       false,
       false,
       true,
       false,
       std::nullopt,
       url,
       "K2",
       std::nullopt,
       "other",
       1},
      {"another deployment",
       "INSTALLED_BUILD_ID=b\nPUBLIC_URL=" + url + "\nPORT=7000",
       {200, R"({"ready":true,"deployment":"prod","buildId":"theirs"})"},
       true,
       false,
       true,
       std::nullopt,
       "theirs",
       url,
       std::nullopt,
       "7000" + other_deployment,
       "dev1",
       1},
      {"server error",
       "INSTALLED_BUILD_ID=b\nPUBLIC_URL=" + url,
       {500, R"({"ready":true})"},
       true,
       false,
       true,
       std::nullopt,
       std::nullopt,
       url,
       std::nullopt,
       std::nullopt,
       "dev1",
       1},
      {"not json",
       "PUBLIC_URL=" + url,
       {200, "<html>"},
       false,
       false,
       true,
       std::nullopt,
       std::nullopt,
       url,
       std::nullopt,
       std::nullopt,
       "dev1",
       1},
      {"no address",
       "INSTALLED_BUILD_ID=b\nBOOTSTRAP_CODE=K",
       {200, R"({"ready":true})"},
       true,
       false,
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "K",
       std::nullopt,
       "dev1",
       0},
      // Another loopback address: not this computer's name for itself, and nothing listens there.
      {"other address",
       "PUBLIC_URL=http://127.0.0.2:1\n",
       {200, ""},
       false,
       false,
       false,
       std::nullopt,
       std::nullopt,
       "http://127.0.0.2:1",
       std::nullopt,
       std::nullopt,
       "dev1",
       0},
  };
  // Each case has Ubuntu running under WSL2 with the docker probe passing, so only deploy.env and
  // the health answer vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWsl wsl("status");
    wsl.listing("* Ubuntu Running 2\n");
    wsl.probe_answers(kDockerOk);
    wsl.deploy_env(c.env);
    server.answer(c.health.first, c.health.second);
    auto seams = seams_for("dev1");
    const auto s = local_server_status(seams);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.local_only, c.local_only);
    EXPECT_EQ(s.initialized, c.initialized);
    EXPECT_EQ(s.server_build_id, c.build);
    EXPECT_EQ(s.public_url, c.public_url);
    EXPECT_EQ(s.bootstrap_code, c.bootstrap);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.deployment, c.deployment);
    EXPECT_EQ(s.docker, (DockerState{true, true, true}));
    // Comparing hits with the requests column shows that cases without a usable address never
    // probed.
    EXPECT_EQ(server.hits(), c.requests);
  }
}

// Each case covers a state in which the status stops early.
TEST(StatusCommand, WhatTheEnvironmentSparesAndTheWsl1Case) {
  HealthServer server;
  server.answer(200, R"({"ready":true})");
  const std::string env = "INSTALLED_BUILD_ID=b\nPUBLIC_URL=" + server.url();
  {
    SCOPED_TRACE("no deploy.env");
    FakeWsl wsl("spare-none");
    wsl.listing("* Ubuntu Running 2\n");
    wsl.probe_answers(kDockerOk);
    wsl.deploy_env(std::nullopt);
    const auto s = local_server_status(seams_for("dev1"));
    EXPECT_FALSE(s.installed);
    EXPECT_FALSE(s.local_only);
    EXPECT_EQ(s.public_url, std::nullopt);
  }
  for (const char* listing : {"* Ubuntu Stopped 2\n", ""}) {
    SCOPED_TRACE(listing);
    FakeWsl wsl("spare");
    wsl.listing(listing);
    // The distro probe fails with exit 1 and no output, so the status never reaches deploy.env.
    wsl.answer("50-probe", "printf 'distro=%s", "", 1);
    wsl.deploy_env(env);
    const auto s = local_server_status(seams_for("dev1"));
    EXPECT_EQ(s.public_url, std::nullopt);
    // Zero cat calls on the deploy folder proves the file was not read at all.
    EXPECT_EQ(wsl.count_calls("cat ~/deploy/"), 0u);
  }
  {
    SCOPED_TRACE("WSL1");
    FakeWsl wsl("wsl1");
    wsl.listing("* Old Running 1\n");
    wsl.deploy_env(env);
    const auto s = local_server_status(seams_for("dev1"));
    EXPECT_EQ(s.public_url, server.url());
    EXPECT_FALSE(s.installed);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.local_only);
    // Under WSL1 the address is still taken from deploy.env, but nothing is reported as installed
    // or running, and the detail names the cause.
    EXPECT_EQ(s.detail, "默认发行版是 WSL1");
  }
  // None of the three cases sent a health request.
  EXPECT_EQ(server.hits(), 0u);
}

}  // namespace
}  // namespace vdesk::local_server
