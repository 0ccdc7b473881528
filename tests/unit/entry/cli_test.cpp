/*
 * Tests the command-line parser, which returns either a parsed Cli or a CliExit carrying an exit
 * code and stdout and stderr text. The helpers prepend a program path and turn the unexpected
 * outcome into a test failure, so each table can list bare arguments. The tests cover each
 * subcommand, the --autostart and --deployment rules, usage errors with exit code 2, the listing
 * of unexpected arguments, and where help text goes and what it contains.
 */
#include <gtest/gtest.h>

#include "cli.h"

namespace vdesk::cli {
namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  // The parser expects the program path as the first argument, as in argv.
  args.insert(args.begin(), "Varnimoth/varnimoth-desktop.exe");
  return parse_cli_args(args);
}

Cli ok(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << e->code << ": " << e->err;
    // Returns a default Cli so the test goes on and reports its other checks.
    return {};
  }
  return std::get<Cli>(r);
}

CliExit ended(std::vector<std::string> args) {
  auto r = parse(args);
  if (!std::holds_alternative<CliExit>(r)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<CliExit>(r);
}

TEST(Cli, ParsesEachCommand) {
  using K = SharingAction::Kind;
  struct Case {
    std::vector<std::string> args;
    std::optional<CliCommand> expected;
  };
  // No arguments gives no command. hold-worker takes everything after the first "--" verbatim,
  // later "--" and options included. Ports are decimal from 0 to 65535 with leading zeros allowed
  // ("010" gives 10). --result-file may come before or after the action, joined by "=" or not.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"tick", "--data-root", "/d"}, Tick{"/d"}},
      {{"tick", "--data-root=/d"}, Tick{"/d"}},
      {{"supervise-daemon"}, SuperviseDaemon{}},
      {{"hold-worker", "--", "varnimoth.exe", "daemon", "run"}, HoldWorker{{"varnimoth.exe", "daemon", "run"}}},
      {{"hold-worker", "--", "w.exe", "--json", "-x", "--deployment", "q"},
       HoldWorker{{"w.exe", "--json", "-x", "--deployment", "q"}}},
      {{"hold-worker", "--", "w.exe", "--", "--help", "--autostart"},
       HoldWorker{{"w.exe", "--", "--help", "--autostart"}}},
      {{"version"}, Version{}},
      {{"status"}, Status{}},
      {{"sharing", "enable"}, Sharing{std::nullopt, {K::Enable, std::nullopt}}},
      {{"sharing", "enable", "--port", "0"}, Sharing{std::nullopt, {K::Enable, 0}}},
      {{"sharing", "enable", "--port=65535"}, Sharing{std::nullopt, {K::Enable, 65535}}},
      {{"sharing", "enable", "--port", "010"}, Sharing{std::nullopt, {K::Enable, 10}}},
      {{"sharing", "disable", "--port", "9630"}, Sharing{std::nullopt, {K::Disable, 9630}}},
      {{"sharing", "start-iphlpsvc"}, Sharing{std::nullopt, {K::StartIphlpsvc, std::nullopt}}},
      {{"sharing", "purge"}, Sharing{std::nullopt, {K::Purge, std::nullopt}}},
      {{"sharing", "status"}, Sharing{std::nullopt, {K::Status, std::nullopt}}},
      {{"sharing", "enable", "--result-file", "r.json"}, Sharing{"r.json", {K::Enable, std::nullopt}}},
      {{"sharing", "--result-file", "r.json", "enable"}, Sharing{"r.json", {K::Enable, std::nullopt}}},
      {{"sharing", "--result-file=r.json", "purge"}, Sharing{"r.json", {K::Purge, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Cli cli = ok(c.args);
    // None of these lines sets the global flags.
    EXPECT_FALSE(cli.autostart);
    EXPECT_FALSE(cli.deployment);
    EXPECT_EQ(cli.command, c.expected);
  }
}

TEST(Cli, AutostartOnlyWithoutSubcommand) {
  const Cli cli = ok({"--autostart"});
  EXPECT_TRUE(cli.autostart);
  EXPECT_FALSE(cli.command);

  // --autostart before a subcommand is a conflict: exit 2 with its own message, the usage and a
  // pointer to --help.
  const auto conflict = ended({"--autostart", "status"});
  EXPECT_EQ(conflict.code, 2);
  EXPECT_NE(conflict.err.find("--autostart 只用于启动窗口壳，不能与子命令同时使用"), std::string::npos);
  EXPECT_NE(conflict.err.find("Usage: varnimoth-desktop.exe"), std::string::npos);
  EXPECT_NE(conflict.err.find("--help"), std::string::npos);
  // After a subcommand the flag is simply an unexpected argument.
  const CliExit after = ended({"status", "--autostart"});
  EXPECT_EQ(after.code, 2);
  EXPECT_NE(after.err.find("unexpected argument '--autostart'"), std::string::npos);
  // The flag takes no value, so no value can switch the rule off.
  for (const char* v : {"--autostart=false", "--autostart=0", "--autostart=yes"}) {
    EXPECT_EQ(ended({v, "status"}).code, 2) << v;
    EXPECT_EQ(ended({v}).code, 2) << v;
  }
}

TEST(Cli, DeploymentIsGlobal) {
  // --deployment is accepted before or after a subcommand, with or without "=".
  const std::vector<std::vector<std::string>> lines = {
      {"--deployment", "Dev ", "status"},           {"status", "--deployment", "Dev "},
      {"sharing", "purge", "--deployment", "Dev "}, {"sharing", "--deployment=Dev ", "status"},
      {"--deployment", "Dev ", "version"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_EQ(ok(line).deployment, "Dev ");  // kept as typed; checked when resolved
  }
  // Before the "--" of hold-worker the option still belongs to the desktop program, not to the
  // worker's command.
  const Cli held = ok({"hold-worker", "--deployment=e", "--", "w.exe"});
  EXPECT_EQ(held.deployment, "e");
  // An empty value joined by "=" is an empty value, not the next argument.
  const Cli joined = ok({"--deployment=", "status"});
  EXPECT_EQ(joined.deployment, "");
  EXPECT_EQ(joined.command, CliCommand(Status{}));
  EXPECT_EQ(ok({"--deployment", "", "version"}).deployment, "");
  EXPECT_EQ(ok({"status", "--deployment="}).deployment, "");
  // The same "=" rule gives --result-file an empty value.
  EXPECT_EQ(ok({"sharing", "--result-file=", "purge"}).command,
            CliCommand(Sharing{"", {SharingAction::Kind::Purge, std::nullopt}}));
}

TEST(Cli, UsageErrorsExitTwo) {
  // Among the refusals are --version and -V, ports outside the range or written with a sign, hex,
  // blanks or nothing, repeated options, a port on an action that takes none, and a Windows-style
  // "/autostart".
  const std::vector<std::vector<std::string>> lines = {
      {"--version"},
      {"-V"},
      {"bogus"},
      {"status", "extra"},
      {"tick"},
      {"tick", "--data-root"},
      {"hold-worker"},
      {"hold-worker", "--"},
      {"hold-worker", "w.exe"},
      {"hold-worker", "w.exe", "--", "run"},
      {"sharing", "--result-file", "r.json"},
      {"sharing", "bogus"},
      {"sharing", "enable", "--port", "65536"},
      {"sharing", "enable", "--port", "-1"},
      {"sharing", "enable", "--port", "+5"},
      {"sharing", "enable", "--port", "0x10"},
      {"sharing", "enable", "--port", ""},
      {"sharing", "enable", "--port", " 5"},
      {"sharing", "enable", "--port", "5", "--port", "6"},
      {"sharing", "purge", "--port", "5"},
      {"--deployment", "a", "--deployment", "b"},
      {"--deployment", "a", "status", "--deployment", "b"},
      {"--autostart", "--autostart"},
      {"/autostart"},
      {"help", "nonsense"},
      {"tick", "--data-root=", "x"},
      {"--bogus", "sharing"},
      {"sharing", "--result-file", "a", "--result-file", "b", "purge"},
      // "--" is part of the grammar only after hold-worker.
      {"--"},
      {"--", "version"},
      {"--deployment", "x", "--", "status"},
      {"--autostart", "--"},
      {"status", "--"},
      {"version", "--", "x"},
      {"sharing", "--", "purge"},
      {"sharing", "purge", "--"},
      {"tick", "--data-root", "d", "--"},
      {"help", "status", "--"},
      {"help", "--", "status"},
      // Flags take no value; after `help` the flag belongs to no command.
      {"--help=x"},
      {"--help="},
      {"status", "-h=1"},
      {"help", "--autostart"},
      {"sharing", "help", "--autostart"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const CliExit e = ended(line);
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("error: "), std::string::npos);
    // A message starting "error: :" would be one with an empty option name.
    EXPECT_EQ(e.err.find("error: :"), std::string::npos);  // every error names its option
  }
}

TEST(Cli, UnexpectedArgumentsInTheOrderGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unexpected arguments are listed in the order given; a single one uses the singular wording.
  const Case cases[] = {
      {{"--deploy", "x", "status"}, "The following arguments were not expected: --deploy x\n"},
      {{"status", "x", "y", "z"}, "The following arguments were not expected: x y z\n"},
      {{"sharing", "--result-file", "r", "purge", "a", "b"}, "The following arguments were not expected: a b\n"},
      {{"--", "version"}, "The following arguments were not expected: -- version\n"},
      {{"--bogus", "x", "--", "y", "z"}, "The following arguments were not expected: --bogus x -- y z\n"},
      {{"status", "extra"}, "The following argument was not expected: extra\n"},
      {{"status", "--"}, "The following argument was not expected: --\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CliExit e = ended(c.args);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err.rfind("error: " + c.message, 0), 0u) << e.err;
  }
}

TEST(Cli, SharingAloneShowsItsHelpOnStderr) {
  // sharing without an action is not an error message: its help goes to stderr with exit code 2.
  for (const auto& line : std::vector<std::vector<std::string>>{{"sharing"}, {"--deployment", "x", "sharing"}}) {
    const CliExit e = ended(line);
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("开启共享：portproxy + 防火墙规则（需管理员权限）"), std::string::npos);
    EXPECT_EQ(e.err.find("error: "), std::string::npos);
  }
}

TEST(Cli, HelpGoesToStdout) {
  // Help is a normal end: exit code 0, text on stdout and nothing on stderr.
  const CliExit top = ended({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_TRUE(top.err.empty());
  const std::string& h = top.out;
  EXPECT_NE(h.find("Varnimoth 桌面端（由程序调用：系统服务定义、接入器、安装器、验收脚本）"), std::string::npos);
  EXPECT_LT(h.find("窗口壳"), h.find("--autostart"));
  EXPECT_LT(h.find("高级"), h.find("--deployment CODE"));
  // Subcommands are listed in this order, help last.
  std::size_t at = 0;
  for (const char* name : {"tick ", "supervise-daemon ", "hold-worker ", "version ", "status ", "sharing ", "help "}) {
    const auto pos = h.find(std::string("\n  ") + name, at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos;
  }
  // --result-file is left out of every help text.
  EXPECT_EQ(h.find("--result-file"), std::string::npos);

  for (const auto& line : std::vector<std::vector<std::string>>{{"-h"},
                                                                {"help"},
                                                                {"help", "sharing"},
                                                                {"help", "sharing", "enable"},
                                                                {"sharing", "-h"},
                                                                {"sharing", "help", "enable"},
                                                                {"sharing", "enable", "--help"},
                                                                {"tick", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(line));
    const CliExit e = ended(line);
    EXPECT_EQ(e.code, 0);
    EXPECT_FALSE(e.out.empty());
    EXPECT_EQ(e.out.find("--result-file"), std::string::npos);
  }
  // The enable help shows the port option and the default port.
  EXPECT_NE(ended({"help", "sharing", "enable"}).out.find("监听端口；省略用默认 9630"), std::string::npos);
  EXPECT_NE(ended({"help", "sharing", "enable"}).out.find("--port PORT "), std::string::npos);
  EXPECT_NE(ended({"help", "tick"}).out.find("--data-root DIR"), std::string::npos);
  // `help` alone is the top-level help, not the help of `help`.
  EXPECT_EQ(ended({"help"}).out, top.out);
  const std::string sharing_help = ended({"sharing", "help"}).out;
  EXPECT_NE(sharing_help.find("start-iphlpsvc"), std::string::npos);
  EXPECT_NE(sharing_help.find("Usage: varnimoth-desktop.exe sharing"), std::string::npos);
  EXPECT_NE(ended({"help", "status"}).out.find("Usage: varnimoth-desktop.exe status"), std::string::npos);
  EXPECT_NE(ended({"sharing"}).err.find("Usage: varnimoth-desktop.exe sharing"), std::string::npos);
}

}  // namespace
}  // namespace vdesk::cli
