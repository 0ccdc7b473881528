// Reading what netstat, tasklist, netsh and sc print.
#include <gtest/gtest.h>

#include "lan_sharing/sharing_status.h"
#include "lan_sharing/system_commands.h"

namespace vdesk::lan {
namespace {

// Each line is parsed alone for port 9630. A line counts only when the protocol is exactly TCP and
// the state exactly LISTENING, and spaces, tabs and a trailing carriage return all separate
// fields. The text before the local address's last colon, brackets included, becomes the address.
// The part after it must be digits, with an optional plus sign and leading zeros allowed, whose
// value equals the port. The PID takes the same form and must fit in 32 bits, so 4294967296, -1 or
// a missing PID drops the line.
TEST(NetstatListeners, KeptAndSkippedLines) {
  struct Case {
    const char* line;
    std::vector<NetstatListener> want;
  };
  const Case cases[] = {
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING       884", {{"0.0.0.0", 884}}},
      {"TCP\t0.0.0.0:9630\t\t0.0.0.0:0 LISTENING\t884\r", {{"0.0.0.0", 884}}},
      {"  TCP    [::]:9630              [::]:0                 LISTENING       884", {{"[::]", 884}}},
      {"  TCP    127.0.0.1:+9630        0.0.0.0:0              LISTENING       +7", {{"127.0.0.1", 7}}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING       4294967295", {{"0.0.0.0", 4294967295u}}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              Listening       884", {}},
      {"  tcp    0.0.0.0:9630           0.0.0.0:0              LISTENING       884", {}},
      {"  UDP    0.0.0.0:9630           *:*                                    884", {}},
      {"  TCP    0.0.0.0:9630x          0.0.0.0:0              LISTENING       884", {}},
      {"  TCP    0.0.0.0:09630          0.0.0.0:0              LISTENING       884", {{"0.0.0.0", 884}}},
      {"  TCP    0.0.0.0:19630          0.0.0.0:0              LISTENING       884", {}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              ESTABLISHED     884", {}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING       4294967296", {}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING       -1", {}},
      {"  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING", {}},
      {"  TCP    09630                  0.0.0.0:0              LISTENING       884", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netstat_listeners(c.line, 9630), c.want) << c.line;

  // In a full listing, header lines and other ports are skipped and matches keep their order. The
  // same PID listening on IPv4 and IPv6 gives two entries.
  const std::string listing =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:9630           0.0.0.0:0              LISTENING       2244\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1000\r\n"
      "  TCP    [::]:9630              [::]:0                 LISTENING       2244\r\n";
  EXPECT_EQ(parse_netstat_listeners(listing, 9630), (std::vector<NetstatListener>{{"0.0.0.0", 2244}, {"[::]", 2244}}));
}

// Quote characters only switch quoting on and off and are themselves dropped, so a comma inside
// quotes stays in the field and a doubled quote adds nothing. A trailing comma gives an empty last
// field, and empty input gives no fields.
TEST(TasklistAnswer, FieldsAndServices) {
  EXPECT_EQ(split_tasklist_fields(R"("svchost.exe","2244","Dnscache, IPHLPSVC")"),
            (std::vector<std::string>{"svchost.exe", "2244", "Dnscache, IPHLPSVC"}));
  EXPECT_EQ(split_tasklist_fields(R"("a ""b""",c,)"), (std::vector<std::string>{"a b", "c", ""}));
  EXPECT_EQ(split_tasklist_fields(""), std::vector<std::string>{});

  struct Case {
    const char* output;
    std::optional<PortOwner> want;
  };
  // parse_tasklist_answer reads the first non-blank line, trims each field and needs at least
  // three fields, so the INFO notice and a two-field row give no owner. A third field of N/A or
  // nothing means no services.
  const Case cases[] = {
      {"\"svchost.exe\",\"2244\",\"iphlpsvc\"\r\n", PortOwner{"", "svchost.exe", "iphlpsvc"}},
      {"\r\n\"  svchost.exe \",\"2244\",\" Dnscache, IPHLPSVC \"\r\n",
       PortOwner{"", "svchost.exe", "Dnscache, IPHLPSVC"}},
      {"\"node.exe\",\"77\",\"N/A\"\r\n", PortOwner{"", "node.exe", std::nullopt}},
      {"\"node.exe\",\"77\",\"\"\r\n", PortOwner{"", "node.exe", std::nullopt}},
      {"INFO: No tasks are running which match the specified criteria.\r\n", std::nullopt},
      {"\"node.exe\",\"77\"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tasklist_answer(c.output), c.want) << c.output;

  struct Services {
    std::optional<std::string> text;
    bool has;
  };
  // The services text is a comma-separated list whose items are trimmed and compared without
  // regard to letter case. Only a whole item equal to iphlpsvc counts, and spaces alone do not
  // separate items.
  const Services services[] = {{"iphlpsvc", true},          {"Dnscache, IPHLPSVC", true}, {" IpHlpSvc ,x", true},
                               {"iphlpsvc2", false},        {"Dnscache", false},          {std::nullopt, false},
                               {"Dnscache iphlpsvc", false}};
  for (const auto& s : services) EXPECT_EQ(services_include_iphlpsvc(s.text), s.has) << s.text.value_or("(none)");
}

TEST(PortproxyListing, EntryMatchIsExact) {
  const std::string head =
      "\r\nListen on ipv4:             Connect to ipv4:\r\n\r\nAddress         Port        Address         Port\r\n"
      "--------------- ----------  --------------- ----------\r\n";
  struct Case {
    const char* row;
    bool present;
  };
  const Case cases[] = {
      {"0.0.0.0         9630        127.0.0.1       19630", true},
      {"0.0.0.0 9630 127.0.0.1 19630 extra columns", true},
      {"0.0.0.0         9630        127.0.0.1       19631", false},
      {"0.0.0.0         09630       127.0.0.1       19630", false},
      {"127.0.0.1       9630        127.0.0.1       19630", false},
      {"0.0.0.0         9630        localhost       19630", false},
      {"0.0.0.0         9630        127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(portproxy_entry_present(head + c.row + "\r\n", 9630, 19630), c.present) << c.row;
  EXPECT_FALSE(portproxy_entry_present("", 9630, 19630));
}

// On exit code 0 the result is standard output, trimmed, with invalid UTF-8 replaced by U+FFFD;
// standard error is ignored. On any other code it is trimmed standard error, or, when that is
// blank, a message with the program name and the code. Codes above 0x7FFFFFFF print as lowercase
// hex and smaller ones in decimal. A failure to start passes through unchanged.
TEST(CheckedOutput, ExitCodesAndStreams) {
  using R = std::expected<ProgramOutput, std::string>;
  struct Case {
    const char* what;
    R run;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"success: trimmed standard output", R(ProgramOutput{0, "  42 \r\n", "ignored"}), std::string("42")},
      {"success with invalid UTF-8", R(ProgramOutput{0, "a\xff", ""}), std::string("a\xEF\xBF\xBD")},
      {"failure: standard error", R(ProgramOutput{1, "out", "\r\n boom \r\n"}), std::unexpected(std::string("boom"))},
      {"complaint on standard output only", R(ProgramOutput{1, "complaint", " \r\n"}),
       std::unexpected(std::string("netsh 退出码 exit code: 1"))},
      {"NTSTATUS failure code", R(ProgramOutput{0xC0000005u, "", ""}),
       std::unexpected(std::string("netsh 退出码 exit code: 0xc0000005"))},
      {"largest plain code", R(ProgramOutput{0x7FFFFFFFu, "", ""}),
       std::unexpected(std::string("netsh 退出码 exit code: 2147483647"))},
      {"start failure passes unchanged", R(std::unexpected(std::string("执行 netsh 失败：x"))),
       std::unexpected(std::string("执行 netsh 失败：x"))},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_output("netsh", c.run), c.want) << c.what;
}

}  // namespace
}  // namespace vdesk::lan
