// The elevated actions: through the real `varnimoth-desktop sharing ...`
// process against the fake system programs, and in this process where the
// server port must differ from the default.
#include <gtest/gtest.h>

#include "fakes/hostile_text.h"
#include "lan_sharing/sharing_actions.h"
#include "lan_sharing/sharing_record.h"
#include "lan_sharing/sharing_status.h"
#include "sharing_fixture.h"

namespace vdesk::lan {
namespace {

namespace fs = std::filesystem;
using fakes::slurp;
using testing::run_desktop;
using testing::SharingWorld;
using Kind = SharingAction::Kind;

// The default name fits the pattern the command accepts for result files; ResultFileRefusals
// passes names that do not.
std::string result_arg(const SharingWorld& w, const std::string& name = "varnimoth-elevated-42-1765000000000.json") {
  return platform::path_to_utf8(w.root / name);
}

// Exact match against each recorded program call, whose fields are tab-separated.
bool has_call(const SharingWorld& w, const std::string& line) {
  for (const auto& c : w.calls())
    if (c == line) return true;
  return false;
}

TEST(SharingActions, EnableEndToEnd) {
  SharingWorld w("enable");
  w.file("iphlpsvc", "RUNNING");
  // A stale rule of the same name goes first.
  w.file("firewall-rules.tsv", "Varnimoth-devbox-9630\tin\tblock\tyes\t9630\t-\n");
  const auto result = result_arg(w);
  // On success the process's own streams stay empty; the result file gets the exit code and both
  // outputs as one JSON line.
  const auto run = run_desktop({"sharing", "enable", "--deployment", "devbox", "--result-file", result});
  EXPECT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(slurp(result), "{\"exitCode\":0,\"stdout\":\"\",\"stderr\":\"\"}\n");
  EXPECT_EQ(w.file("portproxy.tsv"), "0.0.0.0\t9630\t127.0.0.1\t19630\n");
  EXPECT_EQ(w.file("firewall-rules.tsv"), "Varnimoth-devbox-9630\tin\tallow\tyes\t9630\t-\n");
  const auto record = load_sharing_record("devbox");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, 9630);
  EXPECT_EQ(record->target_address, "127.0.0.1");
  EXPECT_EQ(record->target_port, 19630);
  // created_at is a decimal string; it only has to parse to a value above this bound.
  EXPECT_GT(std::stoull(record->created_at), 1700000000ull);
  EXPECT_TRUE(has_call(w,
                       "netsh\tinterface\tportproxy\tadd\tv4tov4\tlistenaddress=0.0.0.0\tlistenport=9630\t"
                       "connectaddress=127.0.0.1\tconnectport=19630"));
  EXPECT_TRUE(has_call(w,
                       "netsh\tadvfirewall\tfirewall\tadd\trule\tname=Varnimoth-devbox-9630\tdir=in\taction=allow\t"
                       "protocol=TCP\tlocalport=9630"));

  // With firewall_from_store set on the fake, the status of the enabled share reads Ready.
  w.firewall_from_store = true;
  EXPECT_EQ(sharing_status(w.system()).state, SharingState::Ready);
}

// Each failure exits 1 and writes its message plus a newline both to standard error and to the
// result file's stderr field. It leaves no proxy, no rule and no record.
TEST(SharingActions, EnableFailuresEndToEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(SharingWorld&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"port 0", {"--port", "0"}, [](SharingWorld&) {}, "端口无效"},
      {"a foreign listener on the server port",
       {},
       [](SharingWorld& w) {
         // The netstat line and the process table together make pid 900, node.exe, the listener on
         // server port 19630.
         w.file("netstat-extra.txt", "  TCP    127.0.0.1:19630   0.0.0.0:0   LISTENING   900\n");
         w.file("processes.tsv", "900\tnode.exe\tN/A\n");
       },
       "本机端口 19630 被其他程序占用，共享无法开启"},
      {"add-proxy refused",
       {},
       [](SharingWorld& w) { w.file("fail-netsh-interface-add", "The requested operation requires elevation.\r\n"); },
       "The requested operation requires elevation."},
      {"IP Helper never listens",
       {},
       [](SharingWorld& w) { w.file("iphlpsvc-no-listen", ""); },
       "端口 9630 被其它程序占用，转发没有生效"},
  };
  for (const auto& c : cases) {
    SharingWorld w("enable-fails");
    w.file("iphlpsvc", "RUNNING");
    c.setup(w);
    std::vector<std::string> args{"sharing", "enable", "--deployment", "devbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--result-file", result_arg(w)});
    const auto run = run_desktop(args);
    EXPECT_EQ(run.exit_code, 1u) << c.what;
    EXPECT_EQ(run.error, c.error + "\n") << c.what;
    EXPECT_EQ(run.output, "") << c.what;
    EXPECT_EQ(slurp(result_arg(w)), "{\"exitCode\":1,\"stdout\":\"\",\"stderr\":\"" + c.error + "\\n\"}\n") << c.what;
    // Nothing is left behind.
    EXPECT_EQ(w.file("portproxy.tsv"), "") << c.what;
    EXPECT_EQ(w.file("firewall-rules.tsv"), "") << c.what;
    EXPECT_FALSE(fs::exists(w.record_path())) << c.what;
    // Port 0 is rejected before any system program runs.
    if (std::string(c.what) == "port 0") {
      EXPECT_FALSE(fs::exists(w.state / "calls.log"));  // no program was run
    }
  }
}

// A system program's words on failure: standard error gets them as one line,
// escaped and cut as desktop.log would; the result file, which the window
// shows, keeps them as they came.
TEST(SharingActions, ASystemProgramsFailureIsEscapedOnStandardError) {
  SharingWorld w("enable-hostile");
  w.file("iphlpsvc", "RUNNING");
  w.file("fail-netsh-interface-add", fakes::hostile_text());
  const auto run = run_desktop({"sharing", "enable", "--deployment", "devbox", "--result-file", result_arg(w)});
  EXPECT_EQ(run.exit_code, 1u);
  // Standard error's copy is checked only for escaping and the length cut; the result file must
  // still hold the forged line after a raw CRLF.
  EXPECT_TRUE(fakes::escaped_and_cut(run.error, fakes::kEscapedTextMost));
  const auto result = platform::read_elevated_output(slurp(result_arg(w)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->stderr_text.find("\r\n" + std::string(fakes::kForgedLine)), std::string::npos)
      << result->stderr_text;
}

// Calls perform_sharing_action in this process with the server port varied. A listener on the
// server port is accepted only when its image, spaces trimmed, is wslrelay with the stem in any
// case and the extension absent, ".exe" or ".EXE"; ".Exe" and any other name are refused.
TEST(SharingActions, EnableChecksInThisProcess) {
  struct Case {
    const char* what;
    std::uint16_t server_port;
    std::optional<std::uint16_t> port;
    const char* listener_image;
    std::optional<std::string> error;
  };
  // A server published on 9630 collides with the default share port, whatever port is asked.
  const Case cases[] = {
      {"server on 9630, another port asked", 9630, 8080, nullptr,
       "服务端发布端口是 9630，和局域网共享端口相同。用 --port 19630 重装本机服务端后再开启共享。"},
      {"server on 9630, default port", 9630, std::nullopt, nullptr,
       "服务端发布端口是 9630，和局域网共享端口相同。用 --port 19630 重装本机服务端后再开启共享。"},
      {"same ports", 19630, 19630, nullptr, "共享端口不能与服务端端口相同"},
      {"WSL relay", 19630, std::nullopt, "wslrelay.exe", std::nullopt},
      {"WSL relay, stem in mixed case and .EXE", 19630, std::nullopt, " WSLRelay.EXE ", std::nullopt},
      {"WSL relay without extension", 19630, std::nullopt, "wslrelay", std::nullopt},
      {"WSL relay with .Exe", 19630, std::nullopt, "wslrelay.Exe", "本机端口 19630 被其他程序占用，共享无法开启"},
      {"other program", 19630, std::nullopt, "wslrelay2.exe", "本机端口 19630 被其他程序占用，共享无法开启"},
      {"server on another port", 3000, 8080, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SharingWorld w("enable-checks");
    w.file("iphlpsvc", "RUNNING");
    w.server_port = c.server_port;
    if (c.listener_image) {
      w.file("netstat-extra.txt",
             "  TCP    0.0.0.0:" + std::to_string(c.server_port) + "   0.0.0.0:0   LISTENING   900\n");
      w.file("processes.tsv", std::string("900\t") + c.listener_image + "\tN/A\n");
    }
    const auto got = perform_sharing_action(w.system(), {Kind::Enable, c.port});
    EXPECT_EQ(got, c.error) << c.what;
    // With no port asked the action uses 9630, which names the rule that was looked for.
    const std::uint16_t port = c.port.value_or(9630);
    // The stale rule for the asked port was looked for before any check but port 0.
    EXPECT_TRUE(has_call(w, "netsh\tadvfirewall\tfirewall\tshow\trule\tname=Varnimoth-devbox-" + std::to_string(port)))
        << c.what;
    // A record is written exactly when the action succeeded.
    EXPECT_EQ(fs::exists(w.record_path()), !c.error.has_value()) << c.what;
  }
}

// Four scenarios for what enable undoes, or keeps, when a later step fails.
TEST(SharingActions, EnableRollsBackWhatItMade) {
  {
    SharingWorld w("rule-fails");
    w.file("iphlpsvc", "RUNNING");
    // The rule add fails after the proxy was added, and the proxy is taken away again.
    w.file("fail-netsh-advfirewall-add", "rule refused");
    EXPECT_EQ(perform_sharing_action(w.system(), {Kind::Enable, std::nullopt}), "rule refused");
    EXPECT_EQ(w.file("portproxy.tsv"), "");
  }
  {
    SharingWorld w("save-fails");
    w.file("iphlpsvc", "RUNNING");
    // A file at the folder's path makes saving the record fail, after which both the proxy and the
    // rule are removed.
    fakes::spit(w.root / "localappdata" / "Varnimoth", "a file where the folder belongs");
    const auto err = perform_sharing_action(w.system(), {Kind::Enable, std::nullopt});
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->empty());
    EXPECT_EQ(w.file("portproxy.tsv"), "");
    EXPECT_EQ(w.file("firewall-rules.tsv"), "");
  }
  {
    SharingWorld w("verify-times-out");
    w.file("iphlpsvc", "RUNNING");
    w.file("iphlpsvc-no-listen", "");
    EXPECT_EQ(perform_sharing_action(w.system(), {Kind::Enable, std::nullopt}),
              "端口 9630 被其它程序占用，转发没有生效");
    // Verification polls 20 times at 250 ms on the fake clock, 5 s in all, before giving up and
    // undoing.
    EXPECT_EQ(w.clock.sleeps(), std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(250)));
    EXPECT_EQ(w.file("portproxy.tsv"), "");
    EXPECT_EQ(w.file("firewall-rules.tsv"), "");
    EXPECT_FALSE(fs::exists(w.record_path()));
  }
  {
    // A listener query failing while verifying ends the action and keeps everything.
    SharingWorld w("verify-query-fails");
    w.file("iphlpsvc", "RUNNING");
    auto sys = w.system();
    auto real = sys.run;
    int netstat_runs = 0;
    // Wraps the fake's run so that the second netstat call fails while the first, and every other
    // program, goes through to the fake.
    sys.run = [&](const std::string& program,
                  const std::vector<std::string>& args) -> std::expected<ProgramOutput, std::string> {
      if (program == "netstat" && ++netstat_runs == 2) return ProgramOutput{1, "", "netstat gave up"};
      return real(program, args);
    };
    // Unlike a timeout, a failed listener query is returned as the error, with the proxy, the rule
    // and the record all kept.
    EXPECT_EQ(perform_sharing_action(sys, {Kind::Enable, std::nullopt}), "netstat gave up");
    EXPECT_NE(w.file("portproxy.tsv"), "");
    EXPECT_NE(w.file("firewall-rules.tsv"), "");
    EXPECT_TRUE(fs::exists(w.record_path()));
  }
}

// Disable and purge remove the devbox proxy and both duplicate devbox rules for the chosen port,
// keep the 5555 proxy and the prod rule, and delete the record. The port comes from --port, else
// from the devbox record, else it is 9630.
TEST(SharingActions, DisableAndPurgeEndToEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(SharingWorld&)> setup;
    std::string port;
  };
  const Case cases[] = {
      {"disable on a clean host", {"disable"}, [](SharingWorld&) {}, "9630"},
      {"disable uses the record", {"disable"}, [](SharingWorld& w) { w.record(8080); }, "8080"},
      {"disable with a port beats the record",
       {"disable", "--port", "7070"},
       [](SharingWorld& w) { w.record(8080); },
       "7070"},
      {"disable with port 0", {"disable", "--port", "0"}, [](SharingWorld&) {}, "0"},
      {"another deployment's record is ignored", {"disable"}, [](SharingWorld& w) { w.record(8080, "other"); }, "9630"},
      {"purge uses the record", {"purge"}, [](SharingWorld& w) { w.record(8080); }, "8080"},
      {"purge on a clean host", {"purge"}, [](SharingWorld&) {}, "9630"},
  };
  for (const auto& c : cases) {
    SharingWorld w("disable");
    c.setup(w);
    // One proxy is on the case's port and one on 5555, plus two duplicate devbox rules and one
    // prod rule, so the test sees exactly which of them go.
    w.file("portproxy.tsv", "0.0.0.0\t" + c.port + "\t127.0.0.1\t19630\n0.0.0.0\t5555\t127.0.0.1\t19630\n");
    w.file("firewall-rules.tsv", "Varnimoth-devbox-" + c.port + "\tin\tallow\tyes\t1\t-\nVarnimoth-devbox-" + c.port +
                                     "\tin\tallow\tyes\t1\t-\nVarnimoth-prod-" + c.port + "\tin\tallow\tyes\t1\t-\n");
    std::vector<std::string> args{"sharing"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--deployment", "devbox", "--result-file", result_arg(w)});
    const auto run = run_desktop(args);
    EXPECT_EQ(run.exit_code, 0u) << c.what << run.error;
    EXPECT_EQ(run.error, "") << c.what;
    EXPECT_EQ(slurp(result_arg(w)), "{\"exitCode\":0,\"stdout\":\"\",\"stderr\":\"\"}\n") << c.what;
    EXPECT_EQ(w.file("portproxy.tsv"), "0.0.0.0\t5555\t127.0.0.1\t19630\n") << c.what;
    EXPECT_EQ(w.file("firewall-rules.tsv"), "Varnimoth-prod-" + c.port + "\tin\tallow\tyes\t1\t-\n") << c.what;
    EXPECT_FALSE(fs::exists(w.record_path())) << c.what;
    // A second purge, with nothing left to remove, must still succeed.
    if (c.args[0] == "purge") {
      // Once more on what is now a clean host: still success.
      EXPECT_EQ(run_desktop(args).exit_code, 0u) << c.what;
    }
  }
}

TEST(SharingActions, StartIphlpsvc) {
  {
    SharingWorld w("already-running");
    w.file("iphlpsvc", "RUNNING");
    const auto run = run_desktop({"sharing", "start-iphlpsvc", "--result-file", result_arg(w)});
    EXPECT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_EQ(slurp(result_arg(w)), "{\"exitCode\":0,\"stdout\":\"\",\"stderr\":\"\"}\n");
  }
  {
    SharingWorld w("stopped");
    // Without --result-file the command still runs, and the fake service's state becomes RUNNING.
    EXPECT_EQ(run_desktop({"sharing", "start-iphlpsvc"}).exit_code, 0u);
    EXPECT_EQ(w.file("iphlpsvc"), "RUNNING");
  }
  {
    // The start completes a moment after sc returns.
    SharingWorld w("pending");
    // The fake's pending count of 3 matches the three sleeps the action takes before it sees the
    // service run.
    w.file("iphlpsvc-pending", "3");
    EXPECT_EQ(perform_sharing_action(w.system(), {Kind::StartIphlpsvc, std::nullopt}), std::nullopt);
    EXPECT_EQ(w.clock.sleeps().size(), 3u);
  }
  {
    SharingWorld w("never-starts");
    w.file("fail-sc-start", "[SC] StartService FAILED 1058");
    EXPECT_EQ(perform_sharing_action(w.system(), {Kind::StartIphlpsvc, std::nullopt}),
              "IP Helper 服务没有启动成功，请在服务里手动启动");
    // Waiting is bounded: at 500 ms per sleep, the sleeps stay within 5 s, so there are at most
    // 10.
    EXPECT_LE(w.clock.sleeps().size() * 500u, 5000u);
    const auto run = run_desktop({"sharing", "start-iphlpsvc", "--result-file", result_arg(w)});
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.error, "IP Helper 服务没有启动成功，请在服务里手动启动\n");
    EXPECT_EQ(slurp(result_arg(w)),
              "{\"exitCode\":1,\"stdout\":\"\",\"stderr\":\"IP Helper 服务没有启动成功，请在服务里手动启动\\n\"}\n");
  }
}

// Each name outside the pattern is refused with exit 1 before any program runs or any file is
// written. The names cover a wrong shape, a missing or non-numeric part, an empty pid, an extra
// extension and a capital first letter.
TEST(SharingActions, ResultFileRefusals) {
  const std::string refusal = "拒绝写结果文件：文件名须为 varnimoth-elevated-<进程号>-<纳秒>.json\n";
  for (const char* name :
       {"result.json", "varnimoth-elevated-1.json", "varnimoth-elevated-1-x.json", "varnimoth-elevated--1.json",
        "varnimoth-elevated-1-2.json.bat", "Varnimoth-elevated-1-2.json"}) {
    SharingWorld w("refused");
    const auto run =
        run_desktop({"sharing", "disable", "--deployment", "devbox", "--result-file", result_arg(w, name)});
    EXPECT_EQ(run.exit_code, 1u) << name;
    EXPECT_EQ(run.error, refusal) << name;
    EXPECT_FALSE(fs::exists(w.root / name)) << name;
    EXPECT_FALSE(fs::exists(w.state / "calls.log")) << name;  // nothing was done
  }
  {
    // An existing file of the right name is never overwritten.
    SharingWorld w("exists");
    fakes::spit(result_arg(w), "keep");
    const auto run = run_desktop({"sharing", "disable", "--deployment", "devbox", "--result-file", result_arg(w)});
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.error.starts_with("写结果文件失败：")) << run.error;
    EXPECT_EQ(slurp(result_arg(w)), "keep");
    for (const auto& e : fs::directory_iterator(w.root)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  }
  // A full path whose file name fits is accepted; a folder path with no file name is not.
  EXPECT_TRUE(is_elevated_result_name("C:/Temp/varnimoth-elevated-1234-1765000000123456789.json"));
  EXPECT_FALSE(is_elevated_result_name("C:/Temp/"));
}

#ifndef _WIN32
// A symlink at the result path is not followed: writing fails and the link's target keeps its
// content.
TEST(SharingActions, ResultFileLinkIsNotFollowed) {
  SharingWorld w("link");
  const auto target = w.root / "elsewhere.txt";
  fakes::spit(target, "precious");
  fs::create_symlink(target, result_arg(w));
  const auto run = run_desktop({"sharing", "disable", "--deployment", "devbox", "--result-file", result_arg(w)});
  EXPECT_TRUE(run.error.starts_with("写结果文件失败：")) << run.error;
  EXPECT_EQ(slurp(target), "precious");
}
#endif

// status prints one JSON line to standard output, beginning with supported, visible and enabled
// for a clean host. It writes no result file even when one is named.
TEST(SharingActions, StatusLineFromTheCommandLine) {
  SharingWorld w("status-line");
  const auto run = run_desktop({"sharing", "status", "--deployment", "devbox", "--result-file", result_arg(w)});
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(run.output.starts_with("{\"supported\":true,\"visible\":false,\"enabled\":false,\"state\":\""))
      << run.output;
  EXPECT_TRUE(run.output.ends_with("}\n"));
  // The only newline is the final one.
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1);
  EXPECT_FALSE(fs::exists(result_arg(w)));  // status writes no result file
}

}  // namespace
}  // namespace vdesk::lan
