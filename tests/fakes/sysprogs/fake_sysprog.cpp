// One fake for the Windows system programs of LAN sharing: netsh, netstat,
// tasklist and sc, chosen by the name it runs under. Its state lives in the
// folder named by VARNIMOTH_SYSPROG_STATE:
//   portproxy.tsv       listen address, listen port, connect address, connect port
//   firewall-rules.tsv  name, dir (in/out/-), action (allow/block/-), enabled (yes/no/-), port, program (-)
//   processes.tsv       pid, image, services   (tasklist; pid 2244 is IP Helper's svchost by default)
//   netstat-extra.txt   lines added to netstat's listing
//   iphlpsvc            RUNNING or STOPPED (missing: STOPPED)
//   iphlpsvc-no-listen  present: port proxy entries get no listener
//   iphlpsvc-pending    N: after a start, N queries still report START_PENDING
//   fail-<command>      the command prints this on standard error and exits 1
//                       (netsh-<first>-<third word>, netstat, tasklist, sc-<verb>)
//   calls.log           every call, one a line, arguments separated by tabs
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;
namespace {

// The pid netstat shows for every port proxy listener, and the one tasklist falls back to when
// processes.tsv has no row for it.
constexpr const char* kIphlpPid = "2244";
// Set once in main from VARNIMOTH_SYSPROG_STATE; every state file is named relative to it.
fs::path g_state;

// Reads a whole state file byte for byte; a missing file reads as an empty string.
std::string read_text(const std::string& name) {
  std::ifstream in(g_state / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
bool exists(const std::string& name) { return fs::exists(g_state / name); }
// Overwrites the file entirely.
void write_text(const std::string& name, const std::string& text) {
  std::ofstream(g_state / name, std::ios::binary | std::ios::trunc) << text;
}

using Row = std::vector<std::string>;
// One row per non-empty line, split at every tab, with a trailing CR dropped so CR LF files still
// parse; "a\tb\t" gives a, b and an empty third field. Blank lines are skipped, so no row is
// empty.
std::vector<Row> read_rows(const std::string& name) {
  std::vector<Row> rows;
  std::istringstream in(read_text(name));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Row row;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      row.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}
// The inverse of read_rows: fields joined by tabs, one LF-ended line per row, replacing the whole
// file.
void write_rows(const std::string& name, const std::vector<Row>& rows) {
  std::string text;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) text += (i ? "\t" : "") + r[i];
    text += "\n";
  }
  write_text(name, text);
}

// Written with fwrite so the text, CR LF pairs included, goes out unchanged.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// Collects name=value arguments, split at the first '='; words without '=' are skipped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> key_values(const std::vector<std::string>& args) {
  std::map<std::string, std::string> kv;
  for (const auto& a : args)
    if (const auto eq = a.find('='); eq != std::string::npos) kv[a.substr(0, eq)] = a.substr(eq + 1);
  return kv;
}

// Trailing newlines, CRs and spaces are trimmed, so "RUNNING\r\n" reads as RUNNING; an empty or
// missing file means STOPPED, and any other text is returned as is.
std::string service_state() {
  std::string s = read_text("iphlpsvc");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "STOPPED" : s;
}

int netsh(const std::vector<std::string>& a) {
  const auto kv = key_values(a);
  // Every portproxy verb works on listen address and port pairs; an unknown verb falls through to
  // the not-found error at the end.
  if (a.size() >= 3 && a[0] == "interface" && a[1] == "portproxy") {
    auto rows = read_rows("portproxy.tsv");
    if (a[2] == "show") {
      // With no entries nothing is printed, not even the table heading.
      if (rows.empty()) return 0;
      out("\r\nListen on ipv4:             Connect to ipv4:\r\n\r\nAddress         Port        Address         Port\r\n"
          "--------------- ----------  --------------- ----------\r\n");
      for (const auto& r : rows) {
        char line[128];
        std::snprintf(line, sizeof line, "%-15s %-11s %-15s %s\r\n", r[0].c_str(), r[1].c_str(), r[2].c_str(),
                      r[3].c_str());
        out(line);
      }
      out("\r\n");
      return 0;
    }
    const Row key{kv.count("listenaddress") ? kv.at("listenaddress") : "0.0.0.0",
                  kv.count("listenport") ? kv.at("listenport") : ""};
    std::vector<Row> kept;
    bool found = false;
    // Rows with the same key are set aside, so add replaces an existing entry instead of
    // duplicating it, and delete removes it.
    for (const auto& r : rows) {
      if (r.size() >= 2 && r[0] == key[0] && r[1] == key[1])
        found = true;
      else
        kept.push_back(r);
    }
    if (a[2] == "add") {
      kept.push_back({key[0], key[1], kv.count("connectaddress") ? kv.at("connectaddress") : "",
                      kv.count("connectport") ? kv.at("connectport") : ""});
      write_rows("portproxy.tsv", kept);
      return 0;
    }
    if (a[2] == "delete") {
      // Deleting a pair that is absent prints the message on standard output and exits 1.
      if (!found) {
        out("The system cannot find the file specified.\r\n\r\n");
        return 1;
      }
      write_rows("portproxy.tsv", kept);
      return 0;
    }
  }
  if (a.size() >= 4 && a[0] == "advfirewall" && a[1] == "firewall" && a[3] == "rule") {
    const std::string name = kv.count("name") ? kv.at("name") : "";
    auto rows = read_rows("firewall-rules.tsv");
    std::vector<Row> kept, matched;
    for (const auto& r : rows) (r[0] == name ? matched : kept).push_back(r);
    if (a[2] == "add") {
      // Appends to all rows, not just the kept ones, so adding a name twice gives two rules;
      // enabled is always yes and program is -, with dir in and action allow by default.
      rows.push_back({name, kv.count("dir") ? kv.at("dir") : "in", kv.count("action") ? kv.at("action") : "allow",
                      "yes", kv.count("localport") ? kv.at("localport") : "", "-"});
      write_rows("firewall-rules.tsv", rows);
      out("Ok.\r\n\r\n");
      return 0;
    }
    // Only show and delete get here; with no rule of that name both print the message and exit 1.
    if (matched.empty()) {
      out("No rules match the specified criteria.\r\n\r\n");
      return 1;
    }
    if (a[2] == "show") {
      for (const auto& r : matched)
        out("\r\nRule Name:                            " + r[0] +
            "\r\n----------------------------------------------------------------------\r\n"
            "Direction:                            " +
            r[1] + "\r\nAction:                               " + r[2] + "\r\n");
      out("Ok.\r\n\r\n");
      return 0;
    }
    if (a[2] == "delete") {
      write_rows("firewall-rules.tsv", kept);
      // Every rule with the name goes at once, and the count reports how many: two duplicates give
      // "Deleted 2 rule(s)".
      out("\r\nDeleted " + std::to_string(matched.size()) + " rule(s).\r\nOk.\r\n\r\n");
      return 0;
    }
  }
  err("The following command was not found: " + (a.empty() ? std::string() : a[0]) + "\r\n");
  return 1;
}

int netstat(const std::vector<std::string>&) {
  out("\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n");
  // Listeners appear only while the service runs and the no-listen marker is absent, each proxy
  // entry LISTENING under the IP Helper pid.
  if (service_state() == "RUNNING" && !exists("iphlpsvc-no-listen")) {
    for (const auto& r : read_rows("portproxy.tsv")) {
      const std::string local = r[0] + ":" + r[1];
      char line[160];
      std::snprintf(line, sizeof line, "  TCP    %-22s %-22s %-15s %s\r\n", local.c_str(), "0.0.0.0:0", "LISTENING",
                    kIphlpPid);
      out(line);
    }
  }
  // The extra lines are appended whatever the service state, each ending in CR LF.
  std::istringstream extra(read_text("netstat-extra.txt"));
  std::string line;
  while (std::getline(extra, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out(line + "\r\n");
  }
  return 0;
}

int tasklist(const std::vector<std::string>& a) {
  std::string pid;
  // Only a /fi filter of the form "PID eq N" is read; without one the pid stays empty.
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "/fi" && a[i + 1].rfind("PID eq ", 0) == 0) pid = a[i + 1].substr(7);
  // A row in processes.tsv wins over the built-in entry for 2244, so a test can give that pid
  // another image.
  for (const auto& r : read_rows("processes.tsv")) {
    if (r.size() >= 3 && r[0] == pid) {
      out("\"" + r[1] + "\",\"" + r[0] + "\",\"" + r[2] + "\"\r\n");
      return 0;
    }
  }
  if (pid == kIphlpPid) {
    out("\"svchost.exe\",\"2244\",\"iphlpsvc\"\r\n");
    return 0;
  }
  // No match prints the INFO line and still exits 0.
  out("INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}

int sc(const std::vector<std::string>& a) {
  if (a.size() >= 2 && a[0] == "query") {
    std::string state = service_state();
    // pending-left, seeded at start, counts the queries still to report START_PENDING: with 2 in
    // it, two queries say START_PENDING and the third says RUNNING.
    if (state == "RUNNING" && exists("pending-left")) {
      int left = std::atoi(read_text("pending-left").c_str());
      if (left > 0) {
        state = "START_PENDING";
        write_text("pending-left", std::to_string(left - 1));
      }
    }
    // State codes: 4 for RUNNING, 2 for START_PENDING, 1 for anything else, STOPPED included.
    const char* number = state == "RUNNING" ? "4" : state == "START_PENDING" ? "2" : "1";
    out("\r\nSERVICE_NAME: " + a[1] +
        "\r\n        TYPE               : 20  WIN32_SHARE_PROCESS\r\n"
        "        STATE              : " +
        number + "  " + state + "\r\n");
    return 0;
  }
  if (a.size() >= 2 && a[0] == "start") {
    // Starting a running service fails with exit code 1056.
    if (service_state() == "RUNNING") {
      out("[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running.\r\n\r\n");
      return 1056;
    }
    write_text("iphlpsvc", "RUNNING");
    // The configured count is copied afresh at each start, so every start gets the full pending
    // period.
    if (exists("iphlpsvc-pending")) write_text("pending-left", read_text("iphlpsvc-pending"));
    out("\r\nSERVICE_NAME: " + a[1] + "\r\n        STATE              : 2  START_PENDING\r\n");
    return 0;
  }
  err("[SC] unknown command\r\n");
  return 1;
}

// Names the fail- marker: netsh uses its first and third words, so "netsh interface portproxy add"
// gives netsh-interface-add and "netsh advfirewall firewall add rule" gives netsh-advfirewall-add;
// sc adds its verb, and the others use the bare name.
std::string fail_key(const std::string& prog, const std::vector<std::string>& a) {
  if (prog == "netsh") return "netsh-" + (a.size() > 0 ? a[0] : "") + "-" + (a.size() > 2 ? a[2] : "");
  if (prog == "sc") return "sc-" + (a.empty() ? "" : a[0]);
  return prog;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Binary mode keeps the runtime from turning each CR LF into CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // The handler is chosen by the lower-cased stem of the name the program runs under, so NETSH.EXE
  // and netsh both select netsh.
  std::string prog = fs::path(argv[0]).stem().string();
  for (auto& c : prog) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* state = std::getenv("VARNIMOTH_SYSPROG_STATE");
  // Exit code 3 marks a setup error, distinct from the 1 of a scripted failure.
  if (!state || !*state) {
    err("fake " + prog + ": VARNIMOTH_SYSPROG_STATE is not set\n");
    return 3;
  }
  g_state = fs::path(state);
  {
    // Logged before the failure check, so calls that fail on purpose are recorded too.
    std::ofstream log(g_state / "calls.log", std::ios::binary | std::ios::app);
    log << prog;
    for (const auto& a : args) log << '\t' << a;
    log << '\n';
  }
  const std::string key = fail_key(prog, args);
  // A failure marker takes precedence over normal handling: its content goes to standard error and
  // the exit code is 1.
  if (exists("fail-" + key)) {
    err(read_text("fail-" + key));
    return 1;
  }
  if (prog == "netsh") return netsh(args);
  if (prog == "netstat") return netstat(args);
  if (prog == "tasklist") return tasklist(args);
  if (prog == "sc") return sc(args);
  err("fake system program: unknown name " + prog + "\n");
  return 3;
}
