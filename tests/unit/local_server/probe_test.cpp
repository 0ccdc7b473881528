// wsl.exe runs, the default distribution and the environment probe against
// the fake wsl.exe.
#include "fakes/wsl/fake_wsl_support.h"

namespace vdesk::local_server {
namespace {

using namespace testing;

// Widens each byte to a two-byte little-endian unit with a zero high byte, so "ab" becomes
// "a\0b\0". This is correct UTF-16 only for ASCII input, which is all the listings here use.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WslRuns, ChildProcessesGetArgumentsStreamsAndExitCodes) {
  FakeWsl wsl("child");
  // Embedded quotes, backslash runs, a newline and a trailing backslash exercise argument quoting.
  // Together with the empty argument passed below, they must reach the fake unchanged.
  const std::string tricky = "a \"quoted\" word\\\\ and\nnew line\\";
  wsl.rule("10", {{"match", "both"},
                  {"lines", json::array({json::array({"out", "to out\n"}), json::array({"err", "to err\n"})})},
                  {"exit", 7}});
  // Three hundred lines of 1000 'o' plus a newline give 300 * 1001 = 300300 bytes of standard
  // output, alongside one byte on standard error.
  wsl.rule("20", {{"match", "big"}, {"out", std::string(1000, 'o') + "\n"}, {"repeat", 300}, {"err", "e"}});
  wsl.rule("30", {{"match", "echo-stdin"}, {"stdin", "before"}, {"exit", 0}});
  wsl.rule("40", {{"match", "crash"}, {"exit", 0xC0000005u}});
  // The tricky command contains none of the earlier match words, so the quoted run below gets this
  // rule's "plain" answer.
  wsl.rule("50", {{"match", ""}, {"out", "plain"}});
  const auto program = platform::system_program("wsl.exe");
  ASSERT_TRUE(program.has_value()) << program.error();

  const auto both = platform::run_captured(*program, {"-e", "both"});
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->exit_code, 7u);
  EXPECT_EQ(both->output, "to out\n");
  EXPECT_EQ(both->error, "to err\n");

  const auto big = platform::run_captured(*program, {"-e", "big"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->output.size(), 300u * 1001u);
  EXPECT_EQ(big->error, "e");

  // Standard input reads end of file at once.
  const auto in = platform::run_captured(*program, {"-e", "echo-stdin"});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->exit_code, 0u);

  const auto quoted = platform::run_captured(*program, {"-e", tricky, ""});
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->output, "plain");
  // Calls are recorded in run order: index 2 is the echo-stdin run and index 3 is the quoted run.
  // Adding a run above them shifts these indexes.
  const auto calls = wsl.calls();
  ASSERT_GE(calls.size(), 4u);
  // The child got an empty standard input even though the rule offered "before".
  EXPECT_EQ(calls[2]["stdin"], "");
  EXPECT_EQ(calls[3]["command"], json::array({tricky, ""}));

  if (!kFakeRunsScripts) {  // an exit code with the highest bit set exists on Windows only
    const auto crash = platform::run_captured(*program, {"-e", "crash"});
    ASSERT_TRUE(crash.has_value());
    EXPECT_EQ(crash->exit_code, 0xC0000005u);
  }

  // Launching a program that does not exist fails before any exit code exists. The error text
  // carries the operating system's not-found code 2.
  const auto missing = platform::run_captured(wsl.dir / "no-such-program.exe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// run_wsl_shell trims surrounding whitespace, tabs and CR/LF from output. Invalid bytes become
// U+FFFD. On failure it returns the trimmed standard error, or, when standard error is empty, the
// full command line with the exit status text.
TEST(WslRuns, RunWslShellTrimsOutputAndNamesTheCommandOnFailure) {
  FakeWsl wsl("shell");
  wsl.answer("10", "word", "  \t word \r\n");
  wsl.answer("20", "quiet-fail", "ignored", 3);
  wsl.answer("30", "loud-fail", "ignored", 3, "\n  it broke\n");
  // The bad bytes are written to a file in the fake's directory, and the rule sends them as output
  // unchanged through the out_file key.
  fakes::spit(wsl.dir / "bad-bytes", "\xff ok\xfe");
  wsl.rule("40", {{"match", "bad-bytes"}, {"out_file", "bad-bytes"}});
  EXPECT_EQ(run_wsl_shell("echo word"), "word");
  EXPECT_EQ(run_wsl_shell("echo bad-bytes"), "\xef\xbf\xbd ok\xef\xbf\xbd");
  EXPECT_EQ(run_wsl_shell("x loud-fail"), std::unexpected(std::string("it broke")));
  // The match word sits behind a shell comment, so the script still exits with 3 and prints
  // nothing, and the command-naming error is returned.
  const std::string script = "exit 3 # quiet-fail\n";
  EXPECT_EQ(run_wsl_shell(script), std::unexpected("wsl.exe -e sh -lc " + script + " 退出码 exit code: 3"));
  const auto calls = wsl.calls();
  ASSERT_FALSE(calls.empty());
  // The shell runs as the default user, with sh -lc and the script as one argument.
  EXPECT_EQ(calls.back()["user"], "default");
  EXPECT_EQ(calls.back()["command"], json::array({"sh", "-lc", script}));
}

TEST(WslRuns, ListingInUtf16AndUtf8GivesTheSameDefault) {
  FakeWsl wsl("listing");
  const std::string text = "  NAME            STATE           VERSION\r\n* Ubuntu-22.04    Running         2\r\n";
  wsl.listing(utf16le(text));
  EXPECT_EQ(default_wsl_distro(), (WslDistro{"Ubuntu-22.04", "Running", 2}));
  wsl.listing(text);
  EXPECT_EQ(default_wsl_distro(), (WslDistro{"Ubuntu-22.04", "Running", 2}));
  // Read even when wsl.exe fails, as it does with no distribution at all.
  fakes::spit(wsl.dir / "list.exit", "1");
  EXPECT_EQ(default_wsl_distro(), (WslDistro{"Ubuntu-22.04", "Running", 2}));
  // Without a starred line there is no default distribution.
  wsl.listing("x");
  EXPECT_EQ(default_wsl_distro(), std::nullopt);
}

TEST(EnvironmentProbe, OutcomesByListingAndProbeOutput) {
  // This is the guidance text the probe sets whenever a case has guidance true, and it is empty
  // otherwise.
  const std::string no_wsl2_guidance = "这台电脑还没有 WSL2，需要先完成系统设置，才能安装服务。";
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> probe_output;  // none: the script fails
    std::optional<WslState> wsl;
    DockerState docker;
    std::string detail;
    // Guidance appears for a WSL1 default or when no distribution is available, but not for a
    // stopped one or a Docker problem.
    bool guidance;
    // Tells whether the probe script ran, counted by its opening printf text. The WSL1 and stopped
    // cases never run it.
    bool probed;
  };
  const std::string docker_ok = "distro=Ubuntu\nsudo=password\ndocker=found\naccess=user\ncompose=ok\n";
  const Case cases[] = {
      {"wsl1", "* Old Stopped 1\n", docker_ok, WslState{false, "Old", true}, {}, "默认发行版是 WSL1", true, false},
      {"stopped", "* Ubuntu STOPPED 2\n", docker_ok, WslState{true, "Ubuntu", true}, {}, "WSL 已停止", false, false},
      {"no default, fails", "", std::nullopt, WslState{false, "", false}, {}, "没有可用的 WSL2", true, true},
      {"no name", "x", "distro=\nsudo=nopass\n", WslState{false, "", false}, {}, "没有可用的 WSL2", true, true},
      {"no docker, nopass",
       "* Ubuntu Running 2\n",
       "distro=Ubuntu\nsudo=nopass\ndocker=missing\naccess=denied\n",
       WslState{true, "Ubuntu", false},
       {},
       "WSL 里没有 Docker，安装时会自动补装",
       false,
       true},
      {"no docker",
       "* Ubuntu Running 2\n",
       "distro=Ubuntu\nsudo=missing\ndocker=missing\n",
       WslState{true, "Ubuntu", false},
       {},
       "WSL 里没有 Docker",
       false,
       true},
      {"denied",
       "* Ubuntu Running 2\n",
       "distro=Ubuntu\ndocker=found\naccess=denied\ncompose=ok",
       WslState{true, "Ubuntu", false},
       {true, false, true},
       "Docker 在运行，但当前用户没有权限",
       false,
       true},
      {"via sudo",
       "* Ubuntu Running +2\n",
       "distro=Ubuntu\ndocker=found\naccess=sudo\ncompose=missing",
       WslState{true, "Ubuntu", false},
       {true, true, false},
       "",
       false,
       true},
      {"usable, unknown version",
       "* Ubuntu Running 2x\n",
       docker_ok,
       WslState{true, "Ubuntu", false},
       {true, true, true},
       "",
       false,
       true},
      {"case matters",
       "* Ubuntu Running 2\n",
       "distro=Ubuntu\ndocker=Found\naccess=USER\ncompose=OK",
       WslState{true, "Ubuntu", false},
       {},
       "WSL 里没有 Docker",
       false,
       true},
  };
  // The cases cover three situations. A distribution found only by the probe (no starred line) is
  // still unavailable when its name comes back empty. A version like "+2" or "2x" still lets the
  // probe run. Probe values are compared case-sensitively ("Found" counts as no Docker), while the
  // upper-case state STOPPED still counts as stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake so that the call counts start at zero.
    FakeWsl wsl("probe");
    wsl.listing(c.listing);
    if (c.probe_output)
      wsl.probe_answers(*c.probe_output);
    else
      wsl.answer("50-probe", "printf 'distro=%s", "", 1);
    // The deployment name given to seams_for is copied into the status, as the check below shows.
    const auto status = probe_local_server_env(seams_for("prod"));
    EXPECT_EQ(status.wsl, c.wsl);
    EXPECT_EQ(status.docker, c.docker);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(status.guidance, c.guidance ? no_wsl2_guidance : "");
    EXPECT_EQ(status.deployment, "prod");
    EXPECT_EQ(wsl.count_calls("printf 'distro=%s"), c.probed ? 1u : 0u);
    if (!c.probe_output) {
      ASSERT_TRUE(status.error.has_value());
      // The probe failure uses the same command-naming form as run_wsl_shell when standard error
      // is empty.
      EXPECT_EQ(*status.error, "wsl.exe -e sh -lc " + std::string(kProbeScript) + " 退出码 exit code: 1");
    } else {
      EXPECT_EQ(status.error, std::nullopt);
    }
  }
}

TEST(EnvironmentProbe, ProbeScriptAgainstFakeDockerAndSudo) {
  if (!kFakeRunsScripts) GTEST_SKIP() << "commands run for real only on POSIX";
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::vector<std::string> flags;
    DockerState docker;
    std::string detail;
  };
  // "no docker, no sudo" sets sudo_nopass without a sudo program and gets the plain no-Docker
  // detail. The automatic-install note therefore needs sudo to be present as well.
  const Case cases[] = {
      {"usable", {"docker", "sudo"}, {"docker_up", "docker_user", "compose"}, {true, true, true}, ""},
      {"through sudo", {"docker", "sudo"}, {"docker_up", "sudo_nopass"}, {true, true, false}, ""},
      {"denied",
       {"docker", "sudo"},
       {"docker_up", "compose"},
       {true, false, true},
       "Docker 在运行，但当前用户没有权限"},
      {"no docker, nopass", {"sudo"}, {"sudo_nopass"}, {}, "WSL 里没有 Docker，安装时会自动补装"},
      {"no docker, password", {"sudo"}, {}, {}, "WSL 里没有 Docker"},
      {"no docker, no sudo", {}, {"sudo_nopass"}, {}, "WSL 里没有 Docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWsl wsl("sandbox-probe");
    wsl.listing("* Ubuntu-24.04 Running 2\n");
    wsl.sandbox(c.programs);
    for (const auto& f : c.flags) wsl.flag(f);
    const auto status = probe_local_server_env(seams_for("prod"));
    EXPECT_EQ(status.wsl, (WslState{true, "Ubuntu-24.04", false}));
    EXPECT_EQ(status.docker, c.docker);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(status.error, std::nullopt);
  }
}

}  // namespace
}  // namespace vdesk::local_server
