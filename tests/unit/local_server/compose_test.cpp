// Start and stop against the fake wsl.exe: Docker checks, the compose script
// and the wait for a ready server.
#include "fakes/fake_clock.h"
#include "fakes/wsl/fake_wsl_support.h"

namespace vdesk::local_server {
namespace {

using namespace testing;

// The exact command text the fake matches, used both to answer and to count Docker checks.
const std::string kDockerCheck = "sh -lc docker info >/dev/null 2>&1";
// The compose script prints this message on standard error with exit code 4. Start and stop both
// pass it through, trimmed.
const std::string kDockerDownText =
    "Docker 没有启动。启动 Docker 后再试；需要管理员权限时，在终端执行 sudo service docker start。";

// A ready environment, an installed server whose address is the loopback
// health server, and a clock that moves only when the command sleeps.
struct StartFixture {
  FakeWsl wsl;
  HealthServer health;
  LocalServerSeams seams = seams_for("dev1");
  // The fake clock records each sleep instead of waiting, so the readiness loop runs instantly.
  fakes::FakeClock clock;

  explicit StartFixture(const std::string& name) : wsl("compose-" + name) {
    seams.clock = clock.clock();
    wsl.listing("* Ubuntu Running 2\n");
    wsl.probe_answers("distro=Ubuntu\nsudo=nopass\ndocker=found\naccess=user\ncompose=ok\n");
    // PUBLIC_URL points at the health server, so the readiness poll reaches it. PORT 7000 shows up
    // in the "another deployment" error.
    wsl.deploy_env("INSTALLED_BUILD_ID=b1\nPUBLIC_URL=" + health.url() + "\nPORT=7000\n");
    // The answer names deployment dev1, so the status check sees this deployment on the port.
    health.answer(200, R"({"ready":true,"deployment":"dev1"})");
  }
  // A rule named 10-docker answers the Docker check with the given exit code.
  void docker(std::uint32_t exit) { wsl.answer("10-docker", kDockerCheck, "", exit); }
  void compose(std::uint32_t exit, const std::string& err = "") {
    // Matches any command containing COMPOSE=, which is the control script. Its output is ignored.
    wsl.answer("13-compose", "COMPOSE=", "ignored", exit, err);
  }
};

TEST(LocalServerStart, PathsThroughDockerAndCompose) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // nothing: keep the fixture's
    std::vector<std::pair<std::string, json>> rules;
    std::optional<CommandError> error;  // none: a status comes back
    std::size_t docker_checks, pid1_checks, root_starts, composes;
  };
  // The rules match by substring. A rule with "once" answers a single time, so the "root start
  // works" row fails the first check and passes the second.
  const json down = {{"match", kDockerCheck}, {"exit", 1}};
  const json down_once = {{"match", kDockerCheck}, {"exit", 1}, {"once", true}};
  const json up = {{"match", kDockerCheck}, {"exit", 0}};
  const json compose_ok = {{"match", "COMPOSE="}, {"exit", 0}};
  // Stands in for what ps prints as the name of PID 1. The rows show that " systemd \n" is
  // accepted, while "init\n" and empty output are not treated as systemd.
  const auto pid1 = [](const std::string& name) { return json{{"match", "ps -p 1 -o comm="}, {"out", name}}; };
  // The root Docker start has to run as user root, or this rule does not match.
  const json root_start = {{"match", "systemctl enable --now docker"}, {"user", "root"}, {"exit", 0}};
  // The four counts are the expected calls to: the Docker check, the PID 1 check, the root start
  // and compose. For example, "root start fails silently" checks Docker twice, before and after
  // the root start, finds it still down and never runs compose.
  const Case cases[] = {
      {"not installed", std::optional<std::string>(""), {{"10", up}}, std::nullopt, 0, 0, 0, 0},
      {"empty build id", "INSTALLED_BUILD_ID=\nPUBLIC_URL=http://127.0.0.1:1", {{"10", up}}, std::nullopt, 0, 0, 0, 0},
      {"docker up", std::nullopt, {{"10", up}, {"13", compose_ok}}, std::nullopt, 1, 0, 0, 1},
      {"init without systemd",
       std::nullopt,
       {{"10", down}, {"11", pid1("init\n")}, {"12", root_start}},
       CommandError{"env_unsupported", kEnvUnsupportedMessage},
       1,
       1,
       0,
       0},
      {"root start fails silently",
       std::nullopt,
       {{"10", down}, {"11", pid1("")}, {"12", root_start}},
       CommandError{"docker_start_failed", "Docker 没有启动起来，请稍后重试"},
       2,
       1,
       1,
       0},
      {"root start works",
       std::nullopt,
       {{"10a", down_once}, {"10b", up}, {"11", pid1(" systemd \n")}, {"12", root_start}, {"13", compose_ok}},
       std::nullopt,
       2,
       1,
       1,
       1},
      {"compose says not installed",
       std::nullopt,
       {{"10", up}, {"13", {{"match", "COMPOSE="}, {"exit", 3}}}},
       std::nullopt,
       1,
       0,
       0,
       1},
      {"compose fails silently",
       std::nullopt,
       {{"10", up}, {"13", {{"match", "COMPOSE="}, {"exit", 1}}}},
       CommandError::internal("执行本机服务端 up -d 失败（退出码 1）"),
       1,
       0,
       0,
       1},
      {"compose finds no docker",
       std::nullopt,
       {{"10", up}, {"13", {{"match", "COMPOSE="}, {"exit", 4}, {"err", kDockerDownText + "\n"}}}},
       CommandError::internal(kDockerDownText),
       1,
       0,
       0,
       1},
      {"no address",
       "INSTALLED_BUILD_ID=b1\nVARNIMOTH_SERVER_PUBLIC_URL=\n",
       {{"10", up}, {"13", compose_ok}},
       CommandError::internal("本机服务端的配置里没有访问地址"),
       1,
       0,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFixture f("start");
    // An empty string stands for "no deploy.env at all". For both the not-installed and the
    // empty-build-id rows, start returns a status without making any call.
    if (c.env) f.wsl.deploy_env(c.env->empty() ? std::nullopt : c.env);
    for (const auto& [name, rule] : c.rules) f.wsl.rule(name, rule);
    const auto result = start_local_server(f.seams);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // installed and running are true exactly when compose ran. Compose exit code 3 still ends in
      // a status, not an error.
      EXPECT_EQ(result->installed, c.composes > 0);
      EXPECT_EQ(result->running, c.composes > 0);
    }
    EXPECT_EQ(f.wsl.count_calls(kDockerCheck), c.docker_checks);
    EXPECT_EQ(f.wsl.count_calls("ps -p 1 -o comm="), c.pid1_checks);
    EXPECT_EQ(f.wsl.count_calls("systemctl enable --now docker"), c.root_starts);
    EXPECT_EQ(f.wsl.count_calls("COMPOSE="), c.composes);
    // No row sleeps: the health server is ready at the first poll, and the Docker start paths do
    // not use the clock.
    EXPECT_TRUE(f.clock.sleeps().empty());
  }
}

TEST(LocalServerStart, ComposeRunsTheControlScriptOfThisDeployment) {
  StartFixture f("script");
  f.docker(0);
  f.compose(0);
  const auto result = start_local_server(f.seams);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Start answers with the same status that a fresh status query returns afterwards.
  EXPECT_EQ(*result, local_server_status(f.seams));
  for (const auto& c : f.wsl.calls()) {
    // The compose call is recognised by a third argument that starts with DIR=, the way
    // compose_control_script begins.
    if (c["command"].size() == 3 && c["command"][2].get<std::string>().starts_with("DIR=")) {
      EXPECT_EQ(c["user"], "default");
      EXPECT_EQ(c["command"], json::array({"sh", "-lc", compose_control_script("dev1", "up -d")}));
      return;
    }
  }
  ADD_FAILURE() << "no compose call";
}

TEST(LocalServerStart, WaitsForTheServerToBeReady) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::pair<int, std::string>> answers;
    bool ok;
    std::size_t sleeps;
    std::optional<std::string> status_error;
  };
  // With the port from deploy.env put in front, this is the status error when the health answer
  // names another deployment. For example: "7000" followed by this text.
  const std::string other = " 端口上运行的是另一个本机服务端，不是这个部署";
  const Case cases[] = {
      {"ready at once", "", {{200, R"({"ready":true})"}}, true, 0, std::nullopt},
      {"after three tries",
       "",
       {{503, ""}, {200, "starting"}, {200, R"({"ready":false})"}, {200, R"({"ready":true})"}},
       true,
       3,
       std::nullopt},
      {"another deployment", "", {{200, R"({"ready":true,"deployment":"prod"})"}}, true, 0, "7000" + other},
      {"second choice address",
       "PUBLIC_URL=\nVARNIMOTH_SERVER_PUBLIC_URL=",
       {{200, R"({"ready":true})"}},
       true,
       0,
       std::nullopt},
      {"never ready", "", {{200, R"({"ready":false})"}}, false, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFixture f("wait");
    // The replacement deploy.env ends with the given key and no value, so appending the health URL
    // fills that last key.
    if (!c.env.empty()) f.wsl.deploy_env("INSTALLED_BUILD_ID=b1\nPORT=7000\n" + c.env + f.health.url() + "\n");
    f.docker(0);
    f.compose(0);
    // Each answer that is not ready costs one 1 s sleep before the next poll. "after three tries"
    // gives three sleeps.
    f.health.answers(c.answers);
    const auto result = start_local_server(f.seams);
    EXPECT_EQ(f.clock.sleeps(), std::vector<std::chrono::milliseconds>(c.sleeps, 1s));
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->error, c.status_error);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CommandError::internal("服务端没有在 60 秒内启动完成，请点「重新安装」"));
      // 61 hits with 60 sleeps: the poll before the first sleep, plus one poll after each sleep.
      // The single answer is given again each time.
      EXPECT_EQ(f.health.hits(), 61u);
    }
  }
}

TEST(LocalServerStop, AnswersWithTheStatusOrPlainText) {
  struct Case {
    std::uint32_t exit;
    std::string err;
    std::optional<std::string> error;
  };
  // Stop's error type is a plain string. Exit code 3 still yields a status. Exit code 4 and any
  // other code with standard error pass on the trimmed text. A silent failure gets an exit-code
  // message.
  const Case cases[] = {
      {0, "", std::nullopt},
      {3, "本机还没有安装服务端\n", std::nullopt},
      {4, kDockerDownText + "\n", kDockerDownText},
      {1, "", "执行本机服务端 stop 失败（退出码 1）"},
      {17, " compose: no such service \n", "compose: no such service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    StartFixture f("stop");
    f.compose(c.exit, c.err);
    const auto result = local_server_stop(f.seams);
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->installed);
      EXPECT_TRUE(result->running);
    }
    // Stop runs the control script exactly once and never checks Docker first.
    EXPECT_EQ(f.wsl.count_calls("stop\n"), 1u);
    EXPECT_EQ(f.wsl.count_calls(kDockerCheck), 0u);
  }
}

// The control script for real, in the sandbox with fake docker and sudo.
TEST(ComposeScript, RunsComposeStartsDockerAndReportsWhatIsMissing) {
  if (!kFakeRunsScripts) GTEST_SKIP() << "commands run for real only on POSIX";
  struct Case {
    const char* name;
    bool installed;
    std::vector<std::string> flags;
    std::expected<bool, std::string> want;
    std::string compose_log;  // without the folder parts
    // The loop counts "sleep 1" lines in the sandbox program log and expects 30 only when Docker
    // could not be brought up.
    bool waited;              // 30 rounds of sleep
  };
  const Case cases[] = {
      {"not installed", false, {"docker_up", "docker_user"}, true, "", false},
      {"docker up", true, {"docker_up", "docker_user"}, false, "compose", false},
      {"through sudo", true, {"docker_up", "sudo_nopass"}, false, "sudo compose", false},
      {"started through sudo", true, {"sudo_nopass", "docker_startable", "docker_user"}, false, "compose", false},
      {"cannot start", true, {"docker_startable"}, std::unexpected(kDockerDownText), "", true},
      {"compose fails",
       true,
       {"docker_up", "docker_user", "compose_exit"},
       std::unexpected(std::string("boom")),
       "compose",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFixture f("sandbox");
    // Each listed program is replaced by a sandbox fake; the flags written next decide how they
    // behave.
    f.wsl.sandbox({"docker", "sudo", "service", "systemctl", "sleep"});
    // The compose_exit flag carries the exit code 2. The other flags only need to exist.
    for (const auto& flag : c.flags) f.wsl.flag(flag, flag == "compose_exit" ? "2" : "");
    if (std::find(c.flags.begin(), c.flags.end(), "compose_exit") != c.flags.end())
      f.wsl.flag("compose_stderr", "boom\n");
    if (c.installed) f.wsl.installed_server("dev1", "INSTALLED_BUILD_ID=b1\n");
    // run_compose gives true only when nothing is installed, false after compose ran, and the
    // compose error text otherwise.
    EXPECT_EQ(run_compose("stop", f.seams), c.want);
    const std::string folder = (f.wsl.home() / "deploy" / "varnimoth-dev1").string();
    const std::string log = f.wsl.state_file("compose.log");
    if (c.compose_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // The logged command holds the real folder paths and ends with the compose action.
      EXPECT_EQ(log, c.compose_log + " --project-directory " + folder + " --env-file " + folder +
                         "/config/deploy.env -p varnimoth-dev1 -f " + folder + "/compose.yaml stop\n");
    }
    const std::string programs = f.wsl.state_file("programs.log");
    std::size_t sleeps = 0;
    // Starts each search one character past the last match, so every "sleep 1" line is counted
    // once.
    for (std::size_t at = 0; (at = programs.find("sleep 1\n", at)) != std::string::npos; ++at) ++sleeps;
    EXPECT_EQ(sleeps, c.waited ? 30u : 0u);
  }
}

TEST(ComposeScript, StartInTheSandbox) {
  if (!kFakeRunsScripts) GTEST_SKIP() << "commands run for real only on POSIX";
  struct Case {
    const char* name;
    std::string pid1;
    std::vector<std::string> flags;
    std::optional<std::string> error_code;
  };
  // Only systemd as PID 1 gets the root "systemctl enable --now docker". Init gives
  // env_unsupported, and an unknown PID 1 with Docker still down gives docker_start_failed.
  const Case cases[] = {
      {"systemd starts docker", "systemd\n", {"docker_startable", "docker_user"}, std::nullopt},
      {"init", "init\n", {"docker_startable", "docker_user"}, "env_unsupported"},
      {"unknown init, docker stays down", "", {"docker_user"}, "docker_start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFixture f("sandbox-start");
    f.wsl.sandbox({"docker", "sudo", "service", "systemctl", "sleep", "ps"});
    f.wsl.flag("pid1", c.pid1);
    for (const auto& flag : c.flags) f.wsl.flag(flag);
    f.wsl.installed_server("dev1", "INSTALLED_BUILD_ID=b1\nPUBLIC_URL=" + f.health.url() + "\n");
    // In this row the status returned at the end of start reads this canned probe answer.
    f.wsl.probe_answers("distro=Ubuntu\n");  // the status at the end need not run the probe for real
    std::filesystem::remove(f.wsl.dir / "rules" / "40-env.json");  // deploy.env is read for real
    const auto result = start_local_server(f.seams);
    if (c.error_code) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *c.error_code);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(result->installed);
      EXPECT_TRUE(result->running);
      EXPECT_NE(f.wsl.state_file("programs.log").find("systemctl enable --now docker user=root"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vdesk::local_server
