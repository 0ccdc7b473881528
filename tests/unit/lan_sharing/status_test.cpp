// sharing_status against the fake system programs and an in-memory firewall.
#include <gtest/gtest.h>

#include <functional>

#include "lan_sharing/sharing_status.h"
#include "platform/lan_address.h"
#include "sharing_fixture.h"

namespace vdesk::lan {
namespace {

using testing::allow_in;
using testing::SharingWorld;

constexpr const char* kProxyRow = "0.0.0.0\t9630\t127.0.0.1\t19630\n";

// Sharing fully in place: record, proxy row, IP Helper listening, allow rule.
void shared(SharingWorld& w) {
  // Writes the sharing record for port 9630 under the world's own deployment. The "another
  // deployment" case passes a second argument to show that a record written for a different
  // deployment is ignored.
  w.record(9630);
  w.file("portproxy.tsv", kProxyRow);
  // The fake service query prints this text. ServiceQuery shows that the upper-case word alone
  // decides iphlpsvc_running.
  w.file("iphlpsvc", "RUNNING");
  // The rule name ends in the port. Only the name ending in "-9630" matches record port 9630, as
  // the "rule of another port" case shows.
  w.rules.push_back({"Varnimoth-devbox-9630", allow_in()});
}

// Each row starts from an empty world, applies its setup and checks four outputs. In every row
// visible equals enabled and no error comes back.
TEST(SharingStatus, StateTable) {
  struct Case {
    const char* what;
    // Most setups call shared and then, through the comma operator, override one fact of rules[0].
    // That index holds the allow rule, because shared pushes it into an empty list.
    std::function<void(SharingWorld&)> setup;
    SharingState state;
    bool enabled;
    bool firewall_allowed;
  };
  // The rows fix the order of the checks. A missing, disabled, blocking, outbound or misnamed
  // allow rule gives FirewallMissing even when proxy and listener are in place. An unreadable
  // direction counts as inbound, but an unreadable enabled flag does not count as enabled. A wrong
  // forward target gives RulesMissing.
  const Case cases[] = {
      {"nothing at all", [](SharingWorld&) {}, SharingState::Off, false, false},
      {"everything in place", shared, SharingState::Ready, true, true},
      {"rule disabled", [](SharingWorld& w) { shared(w), w.rules[0].facts.enabled = false; },
       SharingState::FirewallMissing, true, false},
      {"rule blocks", [](SharingWorld& w) { shared(w), w.rules[0].facts.action = platform::kFirewallActionBlock; },
       SharingState::FirewallMissing, true, false},
      {"rule outbound",
       [](SharingWorld& w) { shared(w), w.rules[0].facts.direction = platform::kFirewallDirectionOut; },
       SharingState::FirewallMissing, true, false},
      {"rule's direction unreadable", [](SharingWorld& w) { shared(w), w.rules[0].facts.direction.reset(); },
       SharingState::Ready, true, true},
      {"rule's enabled flag unreadable", [](SharingWorld& w) { shared(w), w.rules[0].facts.enabled.reset(); },
       SharingState::FirewallMissing, true, false},
      {"rule of another port", [](SharingWorld& w) { shared(w), w.rules[0].name = "Varnimoth-devbox-9631"; },
       SharingState::FirewallMissing, true, false},
      {"allow rule without a record: proxy and listener decide",
       [](SharingWorld& w) {
         shared(w);
         // With the record gone, the allow rule still makes the status enabled, and the matching
         // proxy row and running IP Helper make it Ready.
         std::filesystem::remove(w.record_path());
       },
       SharingState::Ready, true, true},
      {"allow rule alone",
       [](SharingWorld& w) {
         // With only the rule and no record, proxy or listener, sharing counts as enabled and
         // allowed but not Ready.
         w.rules.push_back({"Varnimoth-devbox-9630", allow_in()});
       },
       SharingState::RulesMissing, true, true},
      {"record of another deployment counts as none",
       [](SharingWorld& w) {
         shared(w);
         // Clearing the rules matters here. Otherwise the allow rule alone would mark sharing
         // enabled, as the previous row shows.
         w.rules.clear();
         w.record(9630, "other");
       },
       SharingState::Off, false, false},
      {"proxy forwards to another server port",
       [](SharingWorld& w) { shared(w), w.file("portproxy.tsv", "0.0.0.0\t9630\t127.0.0.1\t19631\n"); },
       SharingState::RulesMissing, true, true},
      {"another program on 0.0.0.0, IP Helper running",
       [](SharingWorld& w) {
         shared(w);
         w.file("iphlpsvc-no-listen", "");
         w.file("netstat-extra.txt", "  TCP    0.0.0.0:9630   0.0.0.0:0   LISTENING   500\n");
         w.file("processes.tsv", "500\tnode.exe\tN/A\n");
       },
       SharingState::PortTaken, true, true},
      {"another program on 0.0.0.0, IP Helper stopped",
       [](SharingWorld& w) {
         shared(w);
         // The same foreign listener gives RulesMissing rather than PortTaken when IP Helper is
         // stopped, so the stopped service is reported ahead of the taken port.
         w.file("iphlpsvc", "STOPPED");
         w.file("netstat-extra.txt", "  TCP    0.0.0.0:9630   0.0.0.0:0   LISTENING   500\n");
         w.file("processes.tsv", "500\tnode.exe\tN/A\n");
       },
       SharingState::RulesMissing, true, true},
      {"IP Helper only on the IPv6 wildcard",
       [](SharingWorld& w) {
         shared(w);
         w.file("iphlpsvc-no-listen", "");
         // Only an IPv6 wildcard listener holds the port. That is still treated as taken when IP
         // Helper is not listening itself.
         w.file("netstat-extra.txt", "  TCP    [::]:9630   [::]:0   LISTENING   2244\n");
       },
       SharingState::PortTaken, true, true},
      {"IP Helper shares its process with other services",
       [](SharingWorld& w) {
         shared(w);
         // The process line lists several services, one of them IPHLPSVC. The state stays Ready,
         // so a shared host process still counts as IP Helper.
         w.file("processes.tsv", "2244\tsvchost.exe\tDnscache, IPHLPSVC\n");
       },
       SharingState::Ready, true, true},
      {"listener whose process tasklist does not know",
       [](SharingWorld& w) {
         shared(w);
         w.file("iphlpsvc-no-listen", "");
         // A listener whose pid has no process line still makes the port taken instead of
         // producing an error.
         w.file("netstat-extra.txt", "  TCP    0.0.0.0:9630   0.0.0.0:0   LISTENING   31337\n");
       },
       SharingState::PortTaken, true, true},
      {"record on another port with its own proxy and rule",
       [](SharingWorld& w) {
         // The port comes from the record. Proxy row, rule name and record all use 8080 while
         // forwarding to 19630, and the result is Ready.
         w.record(8080);
         w.file("portproxy.tsv", "0.0.0.0\t8080\t127.0.0.1\t19630\n");
         w.file("iphlpsvc", "RUNNING");
         w.rules.push_back({"Varnimoth-devbox-8080", allow_in()});
       },
       SharingState::Ready, true, true},
  };
  for (const auto& c : cases) {
    // A fresh world for each row, so files and rules from one case never reach the next.
    SharingWorld w("table");
    c.setup(w);
    const auto s = sharing_status(w.system());
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.enabled, c.enabled) << c.what;
    EXPECT_EQ(s.visible, c.enabled) << c.what;
    EXPECT_EQ(s.firewall_allowed, c.firewall_allowed) << c.what;
    EXPECT_EQ(s.error, std::nullopt) << c.what;
  }
}

TEST(SharingStatus, OffRecordInFullAndJson) {
  SharingWorld w("off");
  // server_present alone makes the status visible while enabled stays false. The other tests never
  // set it, so there visible tracks enabled.
  w.server_present = true;
  const auto s = sharing_status(w.system());
  SharingStatus want;
  want.visible = true;
  want.state = SharingState::Off;
  want.listen_port = 9630;
  want.lan_url = "http://192.168.7.20:9630";
  want.server_present = true;
  EXPECT_EQ(s, want);
  // The JSON keys are camelCase in a fixed order, and an absent error is written as null.
  EXPECT_EQ(serialize_sharing_status(s),
            R"({"supported":true,"visible":true,"enabled":false,"state":"off","listenPort":9630,)"
            R"("lanUrl":"http://192.168.7.20:9630","firewallAllowed":false,"blockedByRule":false,)"
            R"("iphlpsvcRunning":false,"serverPresent":true,"error":null})");
}

TEST(SharingStatus, FailedChecksJoinInOrderAndMakeItUnknown) {
  SharingWorld w("errors");
  shared(w);
  // Without a LAN address there is no lan_url, and that absence adds nothing to the error text.
  w.lan_address.reset();
  // These files make the fake netsh and netstat fail with the given text. The trailing CRLF of the
  // netsh text does not survive into the joined error.
  w.file("fail-netsh-interface-show", "netsh broke\r\n");
  w.file("fail-netstat", "netstat broke");
  w.open_error = "Class not registered (0x80040154)";
  const auto s = sharing_status(w.system());
  EXPECT_EQ(s.state, SharingState::Unknown);
  // Failures are joined with a full-width semicolon in check order: netsh, then netstat, then the
  // firewall.
  EXPECT_EQ(s.error, "netsh broke；netstat broke；Class not registered (0x80040154)");
  // Once the firewall could not be read, both firewall answers fall back to false instead of being
  // guessed.
  EXPECT_FALSE(s.firewall_allowed);
  EXPECT_FALSE(s.blocked_by_rule);
  EXPECT_TRUE(s.enabled);  // the record still counts
  // The service query still succeeds, so its answer is kept beside the other failures.
  EXPECT_TRUE(s.iphlpsvc_running);
  EXPECT_EQ(s.lan_url, std::nullopt);
  EXPECT_NE(
      serialize_sharing_status(s).find(R"x("error":"netsh broke；netstat broke；Class not registered (0x80040154)")x"),
      std::string::npos);

  // A walk that fails after the named rule was read drops both answers.
  SharingWorld v("walk-error");
  shared(v);
  // The named allow rule is found, but the walk over all rules fails afterwards. Both answers are
  // then dropped, and the only error is the walk's.
  v.walk_error = "walk failed (0x80004005)";
  const auto t = sharing_status(v.system());
  EXPECT_EQ(t.state, SharingState::Unknown);
  EXPECT_EQ(t.error, "walk failed (0x80004005)");
  EXPECT_FALSE(t.firewall_allowed);
}

TEST(SharingStatus, ProgramsThatCannotStart) {
  SharingWorld w("no-programs");
  w.open_error = "policy unavailable (0x80070005)";
  auto sys = w.system();
  // Every program now fails to start, netsh, netstat and sc included.
  sys.run = [](const std::string& program,
               const std::vector<std::string>&) -> std::expected<ProgramOutput, std::string> {
    return std::unexpected("执行 " + program + " 失败：not found");
  };
  const auto s = sharing_status(sys);
  // sc's start failure does not appear in the joined error; it only turns iphlpsvc_running false.
  EXPECT_EQ(s.error, "执行 netsh 失败：not found；执行 netstat 失败：not found；policy unavailable (0x80070005)");
  EXPECT_FALSE(s.iphlpsvc_running);
  EXPECT_EQ(s.state, SharingState::Unknown);
}

// blocked_by_rule needs an enabled block rule that is inbound or has an unreadable direction, with
// an application path that matches this program. Case and slash style do not matter, but the
// folder does, and an empty path never matches. The state stays Ready in every row.
TEST(SharingStatus, BlockingRuleNamingThisProgram) {
  struct Case {
    const char* application;
    platform::FirewallRuleFacts facts;
    bool blocked;
  };
  const auto block_in =
      platform::FirewallRuleFacts{true, platform::kFirewallActionBlock, platform::kFirewallDirectionIn, {}};
  // Takes facts by value, applies the change and returns the copy, so block_in itself is never
  // altered.
  auto with = [](platform::FirewallRuleFacts f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {"c:\\program files\\varnimoth\\VARNIMOTH-desktop.exe", block_in, true},
      {"C:/Program Files/Varnimoth/varnimoth-desktop.exe", block_in, true},
      {"C:\\Program Files\\Other\\varnimoth-desktop.exe", block_in, false},
      {"C:\\Program Files\\Varnimoth\\varnimoth-desktop.exe", with(block_in, [](auto& f) { f.direction.reset(); }),
       true},
      {"C:\\Program Files\\Varnimoth\\varnimoth-desktop.exe",
       with(block_in, [](auto& f) { f.direction = platform::kFirewallDirectionOut; }), false},
      {"C:\\Program Files\\Varnimoth\\varnimoth-desktop.exe", with(block_in, [](auto& f) { f.enabled = false; }),
       false},
      {"C:\\Program Files\\Varnimoth\\varnimoth-desktop.exe",
       with(block_in, [](auto& f) { f.action = platform::kFirewallActionAllow; }), false},
      {"", block_in, false},
  };
  for (const auto& c : cases) {
    SharingWorld w("blocked");
    shared(w);
    auto facts = c.facts;
    facts.application_name = c.application;
    // The blocking rule is put first, so the walk meets it before the allow rule. The allow rule
    // is then found by name, not by position.
    w.rules.insert(w.rules.begin(), {"Some other rule", facts});
    const auto s = sharing_status(w.system());
    EXPECT_EQ(s.blocked_by_rule, c.blocked) << c.application;
    EXPECT_EQ(s.state, SharingState::Ready) << c.application;
  }
}

TEST(SharingStatus, ServiceQuery) {
  SharingWorld w("sc");
  auto sys = w.system();
  // With no iphlpsvc file the fake service query output lacks RUNNING, so the answer is false.
  EXPECT_FALSE(iphlpsvc_running(sys.run));
  w.file("iphlpsvc", "RUNNING");
  EXPECT_TRUE(iphlpsvc_running(sys.run));
  // RUNNING in the output counts whatever sc's exit code says.
  auto failing = [](const std::string&, const std::vector<std::string>&) -> std::expected<ProgramOutput, std::string> {
    // sc's exit code 1060 and its standard error are both ignored once standard output contains
    // the word.
    return ProgramOutput{1060, "        STATE              : 4  RUNNING \r\n", "error"};
  };
  EXPECT_TRUE(iphlpsvc_running(failing));
  auto lower = [](const std::string&, const std::vector<std::string>&) -> std::expected<ProgramOutput, std::string> {
    return ProgramOutput{0, "STATE : 4 running", ""};
  };
  // A lower-case "running" does not count: the match is case-sensitive.
  EXPECT_FALSE(iphlpsvc_running(lower));
}

TEST(PortOwners, OneTasklistPerProcessAndStartFailure) {
  SharingWorld w("owners");
  w.file("netstat-extra.txt",
         "  TCP    0.0.0.0:9630   0.0.0.0:0   LISTENING   500\n"
         "  TCP    [::]:9630      [::]:0      LISTENING   500\n"
         "  TCP    127.0.0.1:9630 0.0.0.0:0   LISTENING   600\n"
         "  TCP    0.0.0.0:9631   0.0.0.0:0   LISTENING   700\n");
  w.file("processes.tsv", "500\tnode.exe\tN/A\n");
  // The fake netstat reports four listeners, and only the ones on port 9630 are looked up.
  const auto owners = port_owners(w.system().run, 9630);
  ASSERT_TRUE(owners) << owners.error();
  EXPECT_EQ(*owners,
            (std::vector<PortOwner>{{"0.0.0.0", "node.exe", std::nullopt}, {"[::]", "node.exe", std::nullopt}}));
  int tasklist_calls = 0;
  for (const auto& call : w.calls()) tasklist_calls += call.starts_with("tasklist") ? 1 : 0;
  EXPECT_EQ(tasklist_calls, 2);  // 500 once, 600 (unknown) once, 700 not on the port
  // calls.log joins each call's arguments with tabs, one call per line. The filter argument is a
  // single argument, "PID eq 500".
  EXPECT_NE(w.file("calls.log").find("tasklist\t/svc\t/fi\tPID eq 500\t/fo\tcsv\t/nh\n"), std::string::npos);

  auto sys = w.system();
  // Wraps the real runner so that only tasklist fails and netstat still answers.
  auto real = sys.run;
  sys.run = [real](const std::string& program,
                   const std::vector<std::string>& args) -> std::expected<ProgramOutput, std::string> {
    if (program == "tasklist") return std::unexpected(std::string("执行 tasklist 失败：gone"));
    return real(program, args);
  };
  // A tasklist start failure fails the whole lookup with that error; the process is not skipped.
  EXPECT_EQ(port_owners(sys.run, 9630), std::unexpected(std::string("执行 tasklist 失败：gone")));
}

TEST(SharingStatus, ServerPresence) {
  int config_reads = 0;
  // Counts how often the config probe runs, so the test can check that a stopped distribution is
  // never probed.
  auto readable = [&] {
    ++config_reads;
    return true;
  };
  EXPECT_FALSE(server_present_from("Stopped", readable));
  // The state is compared without regard to case.
  EXPECT_FALSE(server_present_from("STOPPED", readable));
  EXPECT_EQ(config_reads, 0);  // a stopped distribution is never started to look
  EXPECT_TRUE(server_present_from("Running", readable));
  // An unknown state is treated like Running, so the probe decides.
  EXPECT_TRUE(server_present_from(std::nullopt, readable));
  // Even a running distribution counts as no server when its configuration cannot be read.
  EXPECT_FALSE(server_present_from("Running", [] { return false; }));
}

TEST(LanAddress, LoopbackConnectGivesLoopbackAddress) {
  // A connection toward loopback goes out through the loopback address. Text that does not parse
  // as an address gives nullopt.
  EXPECT_EQ(platform::outgoing_ipv4_address("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(platform::outgoing_ipv4_address("not an address", 9), std::nullopt);
}

}  // namespace
}  // namespace vdesk::lan

namespace vdesk::lan {
namespace {

TEST(RunProgram, MissingProgramAndExitCodes) {
  testing::SharingWorld w("run-program");
  const auto missing = run_program("varnimoth-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  // The start error has a fixed prefix naming the program, followed by a reason that is not empty.
  EXPECT_TRUE(missing.error().starts_with("执行 varnimoth-no-such-program 失败：")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("执行 varnimoth-no-such-program 失败：").size());

  // netsh's complaint about an unknown command goes to standard error with exit code 1.
  EXPECT_EQ(run_program_checked("netsh", {"bogus"}),
            std::unexpected(std::string("The following command was not found: bogus")));
  // run_program reports the exit code and leaves it to the caller; it does not fail on a non-zero
  // one.
  const auto sc = run_program("sc", {"start", "iphlpsvc"});
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->exit_code, 0u);
  // Already running: sc says so on standard output only, with its own exit
  // code (1056; POSIX keeps its low byte).
  const auto again = run_program_checked("sc", {"start", "iphlpsvc"});
  ASSERT_FALSE(again);
  // run_program_checked turns a non-zero exit with empty standard error into an exit-code message.
  // Standard output is not copied into the error.
  EXPECT_TRUE(again.error().starts_with("sc 退出码 exit code: ")) << again.error();
  EXPECT_EQ(again.error().find("already"), std::string::npos);
}

}  // namespace
}  // namespace vdesk::lan
