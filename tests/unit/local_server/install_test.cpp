// The install command against the fake wsl.exe: script checks, arguments,
// streamed lines, exit codes, the busy flag, and a run of the real wrapper.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "fakes/wsl/fake_wsl_support.h"

namespace vdesk::local_server {
namespace {

using namespace testing;

TEST(LocalServerRules, InstallScriptCheck) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Per these cases, the text must start with exactly "#!/usr/bin/env bash" or "#!/bin/sh", then
  // optional trailing whitespace and a line break. The project name must then appear with its
  // capitalisation on a later line. A leading space, a byte-order mark, /bin/bash, a lower-case
  // name, a lone shebang or empty text all fail.
  const Case cases[] = {
      {"#!/usr/bin/env bash\necho Varnimoth\n", true},
      {"#!/bin/sh  \t\r\n# Varnimoth server\n", true},
      {"#!/bin/sh\n# installs the Varnimoth server", true},
      {"#!/usr/bin/env bash Varnimoth", false},
      {" #!/bin/sh\nVarnimoth\n", false},
      {"#!/bin/bash\nVarnimoth\n", false},
      {"\xef\xbb\xbf#!/bin/sh\nVarnimoth\n", false},
      {"#!/bin/sh\necho varnimoth\n", false},
      {"#!/bin/sh", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_install_script(c.text), c.ok) << c.text;
}

TEST(LocalServerRules, InstallArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(install_arguments("dev1", {}),
            (V{"--no-daemon", "--deployment", "dev1", "--port", "19630", "--public-url", "http://localhost:19630"}));
  EXPECT_EQ(install_arguments("dev1", {{"PORT", "8080"}}),
            (V{"--no-daemon", "--deployment", "dev1", "--public-url", "http://localhost:19630"}));
  EXPECT_EQ(install_arguments("dev1", {{"PORT", ""}, {"VARNIMOTH_SERVER_PUBLIC_URL", "http://x"}}),
            (V{"--no-daemon", "--deployment", "dev1", "--port", "19630", "--public-url", "http://localhost:19630"}));
  EXPECT_EQ(install_arguments("prod", {{"PORT", "1"}, {"PUBLIC_URL", "http://10.0.0.2:1"}}),
            (V{"--no-daemon", "--deployment", "prod"}));
}

TEST(LocalServerRules, FixedScripts) {
  // Pins the wrapper's exact length, so any edit to the wrapper shows up here.
  EXPECT_EQ(kInstallWrapperScript.size(), 165u);
  const std::string compose = compose_control_script("dev1", "up -d");
  EXPECT_TRUE(compose.starts_with("DIR=\"$HOME/deploy/varnimoth-dev1\"\nCOMPOSE=\"$DIR/compose.yaml\"\n"));
  EXPECT_TRUE(
      compose.ends_with("\n$DOCKER compose --project-directory \"$DIR\" --env-file \"$ENV\" -p \"varnimoth-dev1\" -f "
                        "\"$COMPOSE\" up -d\n"));
  // The whole control script is 26 lines, each ending in a line break.
  EXPECT_EQ(std::count(compose.begin(), compose.end(), '\n'), 26);
  EXPECT_TRUE(compose_control_script("prod", "stop").ends_with("-p \"varnimoth-prod\" -f \"$COMPOSE\" stop\n"));
}

// Passes is_install_script: an accepted shebang, and the name on the second line.
const std::string kScript = "#!/usr/bin/env bash\n# Varnimoth server install (test)\necho installing\n";

// Collects the lines sent to the pages.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  InstallLogSink sink() {
    // Runs on the install's reader threads, so each append happens under the mutex and wakes any
    // waiter.
    return [this](const std::string& line) {
      std::lock_guard lock(m);
      lines.push_back(line);
      cv.notify_all();
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m);
    // Gives false if fewer than n lines arrive within 60 s, so a stalled install fails the test
    // instead of hanging.
    return cv.wait_for(lock, 60s, [&] { return lines.size() >= n; });
  }
};

// A WSL whose environment is ready, with "install-server.sh" shipped in a
// folder of the test's own.
struct InstallFixture {
  FakeWsl wsl;
  fs::path exe_dir;
  LocalServerSeams seams = seams_for("dev1");

  explicit InstallFixture(const std::string& name, const std::string& script = kScript)
      : wsl("install-" + name), exe_dir(wsl.dir / "exe") {
    fakes::spit(exe_dir / "install-server.sh", script);
    // Install reads install-server.sh from this folder for non-prod deployments.
    seams.executable_folder = [d = exe_dir] { return std::optional<fs::path>(d); };
    wsl.listing("* Ubuntu Running 2\n");
    wsl.probe_answers("distro=Ubuntu\nsudo=nopass\ndocker=found\naccess=user\ncompose=ok\n");
    // No deploy.env, so install_arguments falls back to its default port and URL.
    wsl.deploy_env(std::nullopt);
    // install passes the default WSL user it reads here as --run-as.
    wsl.answer("30-id", "id -un", "alice\n");
  }
  // The install run's answer: `lines` of [stream, text], then `exit`.
  void install_answer(const json& lines, std::uint32_t exit, const json& extra = json::object()) {
    // The rule matches the install run as root. "stdin before" and the extra keys control when the
    // fake reads the piped script and what it prints; the extra keys override these defaults.
    json r = {{"match", "varnimoth-install"}, {"user", "root"}, {"stdin", "before"}, {"lines", lines}, {"exit", exit}};
    r.update(extra);
    wsl.rule("20-install", r);
  }
  std::optional<json> install_call() const {
    for (const auto& c : wsl.calls())
      if (c["command"].size() > 3 && c["command"][3] == "varnimoth-install") return c;
    return std::nullopt;
  }
};

json out(const std::string& text) { return json::array({"out", text}); }
json err(const std::string& text) { return json::array({"err", text}); }

TEST(Install, SuccessStreamsEveryLineAndAnswersWithTheFreshStatus) {
  InstallFixture f("ok");
  // The lines cover a CRLF ending, a standard-error line, an empty line, non-ASCII text and a
  // final line without a break.
  f.install_answer(json::array({out("step one\r\n"), err("warning: slow\n"), out("\n"), out("步骤二\n"),
                                out("last line without break")}),
                   0);
  Events events;
  const auto result = install_local_server(events.sink(), f.seams);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, local_server_status(f.seams));

  const auto lines = events.all();
  // Six events: the start message plus one per output line. The CR is stripped, the empty line
  // kept, and the unterminated last line still sent.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "开始安装本机服务端…");
  std::vector<std::string> out_lines;
  // The standard-error line is taken out before comparing, because its place among the stdout
  // lines is not fixed.
  for (const auto& l : lines)
    if (l != "warning: slow") out_lines.push_back(l);
  EXPECT_EQ(out_lines,
            (std::vector<std::string>{"开始安装本机服务端…", "step one", "", "步骤二", "last line without break"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning: slow"), lines.end());

  const auto call = f.install_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ((*call)["user"], "root");
  // The script travels to the root shell on standard input, not as a file argument.
  EXPECT_EQ((*call)["stdin"], kScript);
  EXPECT_EQ((*call)["command"], json::array({"bash", "-lc", std::string(kInstallWrapperScript), "varnimoth-install",
                                             "--run-as", "alice", "--no-daemon", "--deployment", "dev1", "--port",
                                             "19630", "--public-url", "http://localhost:19630"}));
}

TEST(Install, ArgumentsFollowDeployEnv) {
  InstallFixture f("args");
  f.wsl.deploy_env("PORT=8080\nINSTALLED_BUILD_ID=x\n");
  f.install_answer(json::array(), 0);
  Events events;
  ASSERT_TRUE(install_local_server(events.sink(), f.seams).has_value());
  const auto call = f.install_call();
  ASSERT_TRUE(call.has_value());
  const auto& cmd = (*call)["command"];
  // PORT=8080 drops --port, while --public-url keeps its default because deploy.env gives no URL.
  EXPECT_EQ(std::vector<json>(cmd.begin() + 4, cmd.end()),
            (std::vector<json>{"--run-as", "alice", "--no-daemon", "--deployment", "dev1", "--public-url",
                               "http://localhost:19630"}));
}

TEST(Install, ExitCodesDecideTheReply) {
  json many = json::array();
  std::string last120;
  for (int i = 1; i <= 200; ++i) {
    many.push_back(out("line " + std::to_string(i) + "\n"));
    if (i > 80) last120 += (last120.empty() ? "" : "\n") + ("line " + std::to_string(i));
  }
  // The crash code depends on whether the fake runs scripts for real, and the expected message is
  // built with the same exit_status_text.
  const std::uint32_t crash = kFakeRunsScripts ? 255u : 0xC0000005u;
  struct Case {
    const char* name;
    json lines;
    std::uint32_t exit;
    CommandError want;
  };
  const Case cases[] = {
      {"200 lines", many, 1, {"install_failed", last120}},
      {"quoted", json::array({err("bad \"thing\"\n")}), 2, {"install_failed", "bad \"thing\""}},
      {"silent", json::array(), 1, {"install_failed", "安装脚本退出码 exit code: 1"}},
      {"crash", json::array(), crash, {"install_failed", "安装脚本退出码 " + platform::exit_status_text(crash)}},
      {"no docker here", json::array({out("Docker cannot start\n")}), 4, {"env_unsupported", kEnvUnsupportedMessage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f("exit");
    f.install_answer(c.lines, c.exit);
    Events events;
    const auto result = install_local_server(events.sink(), f.seams);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
    // Every line is still streamed after the start message, even when the install fails.
    EXPECT_EQ(events.all().size(), 1 + c.lines.size());
  }
}

TEST(Install, FailuresBeforeTheRunSendNoEvent) {
  struct Case {
    const char* name;
    std::optional<std::string> script;                          // none: not shipped
    std::optional<std::pair<std::string, std::uint32_t>> user;  // none: id -un answers alice
    std::string message;
    bool started;  // the first event went out
  };
  // The script checks fail before any event goes out. Non-UTF-8 text gets the same message as a
  // missing script. The user lookup fails after the start message, and an id -un that exits
  // non-zero or prints only whitespace counts as a failure.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "当前桌面构建没有携带安装脚本（缺少 install-server.sh），无法安装服务器",
       false},
      {"not UTF-8", "#!/bin/sh\n# Varnimoth \xff\n", std::nullopt,
       "当前桌面构建没有携带安装脚本（缺少 install-server.sh），无法安装服务器", false},
      {"not a script", "#!/bin/bash\n# Varnimoth\n", std::nullopt,
       "安装脚本内容不对（install-server.sh），请重新安装桌面端", false},
      {"id fails", kScript, std::pair<std::string, std::uint32_t>{"alice", 1},
       "读取 WSL 默认用户失败：请确认 WSL 已安装并能启动", true},
      {"id prints nothing", kScript, std::pair<std::string, std::uint32_t>{" \n", 0},
       "读取 WSL 默认用户失败：请确认 WSL 已安装并能启动", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f("early");
    if (c.script)
      fakes::spit(f.exe_dir / "install-server.sh", *c.script);
    else
      fs::remove(f.exe_dir / "install-server.sh");
    if (c.user) f.wsl.answer("30-id", "id -un", c.user->first, c.user->second);
    f.install_answer(json::array(), 0);
    Events events;
    const auto result = install_local_server(events.sink(), f.seams);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommandError::internal(c.message));
    EXPECT_EQ(events.all().size(), c.started ? 1u : 0u);
    EXPECT_FALSE(f.install_call().has_value());
  }
  InstallFixture f("no-exe-dir");
  // With no executable folder at all, the missing-script message comes back.
  f.seams.executable_folder = [] { return std::optional<fs::path>(); };
  Events events;
  EXPECT_EQ(install_local_server(events.sink(), f.seams).error().message,
            "当前桌面构建没有携带安装脚本（缺少 install-server.sh），无法安装服务器");
}

// The install script's endpoint, scripted.
class ScriptEndpoint : public platform::HttpClient {
 public:
  std::expected<platform::HttpTextResponse, platform::DownloadFailure> answer;
  // Mutable because the overridden getters are const but still record each URL.
  mutable std::vector<std::string> requested;

  std::expected<platform::HttpTextResponse, platform::DownloadFailure> http_get(
      std::string_view, std::chrono::milliseconds) const override {
    ADD_FAILURE() << "the script must be fetched with same-origin redirects only";
    return answer;
  }
  std::expected<platform::HttpTextResponse, platform::DownloadFailure> http_get_same_origin(
      std::string_view url, std::chrono::milliseconds timeout) const override {
    // The script is fetched with a 60 s timeout.
    EXPECT_EQ(timeout, 60s);
    requested.emplace_back(url);
    return answer;
  }
  std::expected<platform::HttpTextResponse, platform::DownloadFailure> http_post_json(
      std::string_view, std::string_view, std::string_view, std::chrono::milliseconds) const override {
    return std::unexpected(platform::DownloadFailure{"no server here", std::nullopt});
  }

 protected:
  std::expected<std::string, platform::DownloadFailure> download(std::string_view, const std::filesystem::path&,
                                                                 std::chrono::milliseconds,
                                                                 std::optional<std::uint64_t>,
                                                                 std::stop_token) const override {
    return std::unexpected(platform::DownloadFailure{"not used", std::nullopt});
  }
};

TEST(Install, ProdDownloadsTheScriptOverHttpsOnly) {
  using Answer = std::expected<platform::HttpTextResponse, platform::DownloadFailure>;
  struct Case {
    const char* name;
    std::string url;
    Answer answer;
    std::optional<std::string> message;  // none: the install runs
    std::size_t requests;
  };
  const std::string url = "https://example.test/install.sh";
  // An http URL is refused before any request. A transport failure or non-200 status uses the
  // download message. A failure after status 200, or a body over 1048576 bytes, uses the read
  // message. Text that fails is_install_script has its own message.
  const Case cases[] = {
      {"ok", url, platform::HttpTextResponse{200, kScript}, std::nullopt, 1},
      {"not https", "http://example.test/install.sh", platform::HttpTextResponse{200, kScript},
       "下载安装脚本失败：the install script is fetched over https only", 0},
      {"refused", url, std::unexpected(platform::DownloadFailure{"Could not resolve host", std::nullopt}),
       "下载安装脚本失败：Could not resolve host", 1},
      {"redirected away", url,
       std::unexpected(platform::DownloadFailure{"redirect to another origin refused", std::nullopt}),
       "下载安装脚本失败：redirect to another origin refused", 1},
      {"404", url, platform::HttpTextResponse{404, kScript}, "下载安装脚本失败：HTTP 404", 1},
      {"body cut", url, std::unexpected(platform::DownloadFailure{"connection reset", 200}),
       "读取安装脚本失败：connection reset", 1},
      {"too big", url, platform::HttpTextResponse{200, kScript + std::string(1024 * 1024, '#')},
       "读取安装脚本失败：the install script is larger than 1048576 bytes", 1},
      {"not a script", url, platform::HttpTextResponse{200, "<html>Varnimoth</html>"},
       "下载到的安装脚本内容不对，请稍后重试", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f("prod");
    fs::remove(f.exe_dir / "install-server.sh");  // never read for prod
    auto endpoint = std::make_shared<ScriptEndpoint>();
    endpoint->answer = c.answer;
    f.seams.http = endpoint;
    f.seams.deployment = [] { return std::string("prod"); };
    f.seams.install_script_url = c.url;
    f.install_answer(json::array(), 0);
    Events events;
    const auto result = install_local_server(events.sink(), f.seams);
    EXPECT_EQ(endpoint->requested.size(), c.requests);
    if (!c.message) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      const auto call = f.install_call();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ((*call)["stdin"], kScript);
      // Index 8 is the value after --deployment, following bash, -lc, the wrapper, its $0,
      // --run-as, the user, --no-daemon and --deployment.
      EXPECT_EQ((*call)["command"][8], "prod");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CommandError::internal(*c.message));
      // Failures while fetching send no event and never start the install run.
      EXPECT_TRUE(events.all().empty());
      EXPECT_FALSE(f.install_call().has_value());
    }
  }
  EXPECT_TRUE(default_local_server_seams().install_script_url.starts_with("https://"));
  EXPECT_TRUE(default_local_server_seams().install_script_url.ends_with("/install.sh"));
}

TEST(Install, ASecondInstallIsRefusedWhileOneRuns) {
  InstallFixture f("busy");
  // wait_for holds the fake install until a file named release appears in the world folder.
  f.install_answer(json::array({out("working\n")}), 0, {{"wait_for", "release"}});
  Events first_events, second_events;
  auto first =
      std::async(std::launch::async, [&] { return local_server_install(first_events.sink(), run_in_place, f.seams); });
  // Waits until the first install has sent its start message, so it is surely running when the
  // second request arrives.
  ASSERT_TRUE(first_events.wait_for_count(1));

  const auto second = local_server_install(second_events.sink(), run_in_place, f.seams);
  ASSERT_FALSE(second.has_value());
  // The second request is refused with code "installing" and sends no event of its own.
  EXPECT_EQ(second.error(), (CommandError{"installing", "正在安装，请稍候"}));
  EXPECT_TRUE(second_events.all().empty());

  // Creating the release file lets the first install finish.
  fakes::spit(f.wsl.dir / "release", "");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(first_events.all(), (std::vector<std::string>{"开始安装本机服务端…", "working"}));

  // Idle again: the next request installs.
  Events third_events;
  // After the first install ends, the busy flag is clear and a new request runs to its two events.
  EXPECT_TRUE(local_server_install(third_events.sink(), run_in_place, f.seams).has_value());
  EXPECT_EQ(third_events.all().size(), 2u);
}

TEST(Install, AnAbnormallyEndedTaskClearsTheFlag) {
  InstallFixture f("abnormal");
  f.install_answer(json::array(), 0);
  const BlockingRunner broken =
      [](std::function<LocalServerResult()>) -> std::expected<LocalServerResult, std::string> {
    // A runner that reports failure gives an internal error: a fixed prefix plus its text.
    return std::unexpected(std::string("task panicked"));
  };
  Events events;
  EXPECT_EQ(local_server_install(events.sink(), broken, f.seams).error(),
            CommandError::internal("安装任务失败：task panicked"));
  const BlockingRunner throwing = [](std::function<LocalServerResult()>) {
    // An exception thrown inside the task comes back as the same prefix plus the exception's
    // message.
    return run_in_place([]() -> LocalServerResult { throw std::runtime_error("boom"); });
  };
  EXPECT_EQ(local_server_install(events.sink(), throwing, f.seams).error(),
            CommandError::internal("安装任务失败：boom"));
  // This install succeeds after both failures, which shows that each failure cleared the busy
  // flag.
  EXPECT_TRUE(local_server_install(events.sink(), run_in_place, f.seams).has_value());
}

TEST(Install, AScriptThatPrintsAMebibyteBeforeReadingItsInputDoesNotStall) {
  // Larger than any pipe buffer, so writing it blocks until the child reads.
  std::string script = kScript;
  while (script.size() < 512 * 1024) script += "# padding padding padding padding padding padding padding padding\n";
  // The script is padded past 512 KiB, so sending it on standard input cannot finish before the
  // child reads.
  InstallFixture f("flood", script);
  const std::string line(63, 'x');
  // The fake writes 16384 lines of 63 characters, about 1 MiB, before it reads standard input,
  // then prints "done" on standard error. The script must therefore be written while the output is
  // being drained.
  f.install_answer(json::array(), 0, {{"stdin", "after"}, {"out", line + "\n"}, {"repeat", 16384}, {"err", "done\n"}});
  Events events;
  auto install = std::async(std::launch::async, [&] { return install_local_server(events.sink(), f.seams); });
  ASSERT_EQ(install.wait_for(120s), std::future_status::ready) << "the install stalled";
  EXPECT_TRUE(install.get().has_value());
  const auto lines = events.all();
  // The start message, 16384 output lines and the standard-error line.
  EXPECT_EQ(lines.size(), 1u + 16384u + 1u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 16384);
  const auto call = f.install_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ((*call)["stdin"], script);
}

TEST(Install, TheRealWrapperRunsTheScriptWithItsArguments) {
  if (!kFakeRunsScripts) GTEST_SKIP() << "commands run for real only on POSIX";
  // The script writes its $0 and arguments to a state file, prints on both streams including a
  // CRLF line, and exits with the code read from install-exit.
  const std::string script =
      "#!/usr/bin/env bash\n"
      "# Varnimoth server install (test)\n"
      "printf '%s\\n' \"$0\" \"$@\" > \"$FAKE_WSL_STATE/install-args\"\n"
      "echo \"from out\"\n"
      "printf 'crlf\\r\\n'\n"
      "echo \"from err\" >&2\n"
      "exit \"$(cat \"$FAKE_WSL_STATE/install-exit\")\"\n";
  for (const std::uint32_t code : {0u, 1u, 4u}) {
    SCOPED_TRACE(code);
    InstallFixture f("wrapper", script);
    f.wsl.sandbox({});
    f.wsl.flag("install-exit", std::to_string(code));
    f.wsl.answer("30-id", "id -un", "alice\n");
    Events events;
    const auto result = install_local_server(events.sink(), f.seams);
    auto lines = events.all();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "开始安装本机服务端…");
    // The two streams are read separately, so the three output lines are sorted before comparing.
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"crlf", "from err", "from out"}));
    const std::string args = f.wsl.state_file("install-args");
    EXPECT_TRUE(
        args.ends_with("\n--run-as\nalice\n--no-daemon\n--deployment\ndev1\n--port\n19630\n--public-url\n"
                       "http://localhost:19630\n"))
        << args;
    // The script ran from a fresh folder under /tmp that is gone again.
    const std::string script_path = args.substr(0, args.find('\n'));
    // The first recorded line is $0, the script's path inside a temporary folder that the wrapper
    // created.
    EXPECT_TRUE(script_path.starts_with("/tmp/varnimoth-install.")) << script_path;
    EXPECT_FALSE(fs::exists(fs::path(script_path).parent_path()));
    if (code == 0) {
      EXPECT_TRUE(result.has_value());
    } else if (code == 4) {
      // Exit code 4 from the real script maps to env_unsupported.
      EXPECT_EQ(result.error().code, "env_unsupported");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "install_failed");
      // The failure message holds the script's output lines joined with line breaks, so "from out"
      // is followed by the next line.
      EXPECT_NE(result.error().message.find("from out\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vdesk::local_server
