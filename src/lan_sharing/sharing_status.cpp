#include "lan_sharing/sharing_status.h"

#include <map>

#include "common/json.h"
#include "common/text.h"
#include "lan_sharing/sharing_record.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::lan {
namespace {

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A trailing line feed adds no empty last line. For example, "a\r\nb\n" gives {"a", "b"}, while
  // "a\n\nb" keeps the empty middle line. Empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Forward slashes become backslashes and the text is lower-cased as ASCII, so "C:/Apps/X.EXE" and
// "c:\apps\x.exe" compare equal.
std::string normalised_program_path(std::string text) {
  for (auto& c : text)
    if (c == '/') c = '\\';
  return ascii_lower(text);
}

// The checks run in a fixed order. Any query error gives unknown, and not enabled gives off. No
// proxy entry gives rules-missing. A proxy entry without IP Helper listening gives port-taken when
// the service runs and rules-missing when it does not. Only after all that does the firewall
// choose between ready and firewall-missing.
SharingState decide_state(bool has_error, bool enabled, bool proxy_present, bool iphlpsvc_listening,
                          bool iphlpsvc_running, bool firewall_allowed) {
  if (has_error) return SharingState::Unknown;
  if (!enabled) return SharingState::Off;
  if (!proxy_present) return SharingState::RulesMissing;
  if (!iphlpsvc_listening) return iphlpsvc_running ? SharingState::PortTaken : SharingState::RulesMissing;
  if (firewall_allowed) return SharingState::Ready;
  return SharingState::FirewallMissing;
}

}  // namespace

std::string_view sharing_state_text(SharingState state) {
  switch (state) {
    case SharingState::Off:
      return "off";
    case SharingState::Ready:
      return "ready";
    case SharingState::RulesMissing:
      return "rules-missing";
    case SharingState::PortTaken:
      return "port-taken";
    case SharingState::FirewallMissing:
      return "firewall-missing";
    case SharingState::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Fields are written in a fixed order; lanUrl and error become null when absent.
std::string serialize_sharing_status(const SharingStatus& s) {
  json::ObjectWriter w;
  w.boolean("supported", s.supported).boolean("visible", s.visible).boolean("enabled", s.enabled);
  w.string("state", sharing_state_text(s.state)).unsigned_integer("listenPort", s.listen_port);
  w.string_or_null("lanUrl", s.lan_url);
  w.boolean("firewallAllowed", s.firewall_allowed)
      .boolean("blockedByRule", s.blocked_by_rule)
      .boolean("iphlpsvcRunning", s.iphlpsvc_running)
      .boolean("serverPresent", s.server_present);
  w.string_or_null("error", s.error);
  return w.finish();
}

// For example, code "abc" and port 8080 give the fixed prefix followed by "abc-8080".
std::string firewall_rule_name(std::string_view code, std::uint16_t port) {
  return "Varnimoth-" + std::string(code) + "-" + std::to_string(port);
}

// Keeps only rows whose first column is exactly "TCP" and whose fourth is "LISTENING", with at
// least five columns. The local address is split at its last colon, so "[::]:8080" gives address
// "[::]" and port 8080. A row for the port whose pid cannot be parsed is skipped.
std::vector<NetstatListener> parse_netstat_listeners(std::string_view output, std::uint16_t port) {
  std::vector<NetstatListener> out;
  for (const auto line : split_lines(output)) {
    const auto cols = split_unicode_space(line);
    if (cols.size() < 5 || cols[0] != "TCP" || cols[3] != "LISTENING") continue;
    const auto colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto p = parse_decimal(cols[1].substr(colon + 1), 65535, LeadingPlus::allowed);
    if (!p || *p != port) continue;
    const auto pid = parse_decimal(cols[4], 4294967295u, LeadingPlus::allowed);
    if (!pid) continue;
    out.push_back({std::string(cols[1].substr(0, colon)), static_cast<std::uint32_t>(*pid)});
  }
  return out;
}

// Quotes switch quoting on and off and are dropped; commas outside quotes separate fields. For
// example, "a.exe","12","x,y" gives {a.exe, 12, "x,y"}.
std::vector<std::string> split_tasklist_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last field is pushed unless the line was entirely empty, so "a," gives {"a", ""} and an
  // empty line gives no fields.
  if (!current.empty() || !fields.empty()) fields.push_back(std::move(current));
  return fields;
}

// Answers from the first line that starts with a quote. The image comes from field 0 and the
// services from field 2, and "N/A" in any letter case means no services. If that first quoted line
// has fewer than three fields, the answer is nullopt without looking further.
std::optional<PortOwner> parse_tasklist_answer(std::string_view output) {
  for (const auto line : split_lines(output)) {
    if (line.empty() || line.front() != '"') continue;
    const auto fields = split_tasklist_fields(line);
    if (fields.size() < 3) return std::nullopt;
    PortOwner owner;
    owner.image = std::string(trim_unicode(fields[0]));
    const std::string services(trim_unicode(fields[2]));
    if (!services.empty() && !ascii_iequals(services, "n/a")) owner.services = services;
    return owner;
  }
  return std::nullopt;
}

bool portproxy_entry_present(std::string_view output, std::uint16_t listen_port, std::uint16_t server_port) {
  const std::string listen = std::to_string(listen_port);
  const std::string server = std::to_string(server_port);
  for (const auto line : split_lines(output)) {
    const auto cols = split_unicode_space(line);
    if (cols.size() >= 4 && cols[0] == "0.0.0.0" && cols[1] == listen && cols[2] == "127.0.0.1" && cols[3] == server)
      return true;
  }
  return false;
}

std::expected<std::vector<PortOwner>, std::string> port_owners(const ProgramRunner& run, std::uint16_t port) {
  const auto netstat = run_program_checked(run, "netstat", {"-ano"});
  if (!netstat) return std::unexpected(netstat.error());
  std::vector<PortOwner> owners;
  // Each pid is looked up once per call, even if it listens on several addresses. A pid that
  // tasklist cannot name is skipped, but a failed tasklist run fails the whole call. Its output is
  // decoded lossily as UTF-8.
  std::map<std::uint32_t, PortOwner> known;  // this call's answers by process id
  for (const auto& listener : parse_netstat_listeners(*netstat, port)) {
    auto hit = known.find(listener.pid);
    if (hit == known.end()) {
      const auto answer =
          run("tasklist", {"/svc", "/fi", "PID eq " + std::to_string(listener.pid), "/fo", "csv", "/nh"});
      if (!answer) return std::unexpected(answer.error());
      auto owner = parse_tasklist_answer(utf8_lossy(answer->output));
      if (!owner) continue;
      hit = known.emplace(listener.pid, std::move(*owner)).first;
    }
    // Copied so that each listener keeps its own local address while sharing its pid's image and
    // services.
    PortOwner found = hit->second;
    found.local_address = listener.local_address;
    owners.push_back(std::move(found));
  }
  return owners;
}

bool iphlpsvc_running(const ProgramRunner& run) {
  const auto answer = run("sc", {"query", "iphlpsvc"});
  // A failed sc query counts as not running.
  return answer && utf8_lossy(answer->output).find("RUNNING") != std::string::npos;
}

// The services text is a comma-separated list, and each trimmed item is compared ignoring case, so
// "Dhcp, IPHLPSVC" matches.
bool services_include_iphlpsvc(const std::optional<std::string>& services) {
  if (!services) return false;
  std::string_view rest = *services;
  while (true) {
    const auto comma = rest.find(',');
    if (ascii_iequals(trim_unicode(rest.substr(0, comma)), "iphlpsvc")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool iphlpsvc_listens(const std::vector<PortOwner>& owners) {
  for (const auto& o : owners)
    if (o.local_address == "0.0.0.0" && services_include_iphlpsvc(o.services)) return true;
  return false;
}

std::expected<FirewallFinding, std::string> check_firewall(const SharingSystem& system, std::string_view rule_name) {
  auto rules = system.open_firewall();
  if (!rules) return std::unexpected(rules.error());
  FirewallFinding finding;
  // The named rule counts as allowing only when it is known to be enabled, its action is allow,
  // and its direction is inbound or unset.
  if (const auto rule = (*rules)->rule_named(rule_name)) {
    finding.allowed = rule->enabled.value_or(false) && rule->action == platform::kFirewallActionAllow &&
                      (!rule->direction || *rule->direction == platform::kFirewallDirectionIn);
  }
  const auto exe = system.own_exe();
  // Without this executable's path, own stays empty and no block rule can match.
  const std::string own = exe ? normalised_program_path(platform::path_text(*exe)) : std::string();
  const auto walked = (*rules)->each_rule([&](const platform::FirewallRuleFacts& r) {
    const bool candidate = r.action == platform::kFirewallActionBlock && r.enabled.value_or(false) &&
                           (!r.direction || *r.direction == platform::kFirewallDirectionIn);
    // Returning true continues the walk. The first enabled inbound block rule that names this
    // executable sets blocked_by_rule and stops the walk.
    if (!candidate || !r.application_name || r.application_name->empty() || own.empty()) return true;
    if (normalised_program_path(*r.application_name) != own) return true;
    finding.blocked_by_rule = true;
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  return finding;
}

SharingStatus sharing_status(const SharingSystem& system) {
  SharingStatus s;
  const std::string code = system.deployment();
  const auto record = load_sharing_record(code);
  // Without a record, every check below uses the default sharing port.
  s.listen_port = record ? record->port : kDefaultSharingPort;
  s.server_present = system.server_present();
  if (const auto address = system.lan_address()) s.lan_url = "http://" + *address + ":" + std::to_string(s.listen_port);
  s.iphlpsvc_running = iphlpsvc_running(system.run);

  std::vector<std::string> errors;
  bool proxy_present = false;
  // Each query failure is collected rather than returned, so the other findings are still filled
  // in.
  if (const auto proxies = run_program_checked(system.run, "netsh", {"interface", "portproxy", "show", "v4tov4"}))
    proxy_present = portproxy_entry_present(*proxies, s.listen_port, system.server_port());
  else
    errors.push_back(proxies.error());

  std::vector<PortOwner> owners;
  if (auto found = port_owners(system.run, s.listen_port))
    owners = std::move(*found);
  else
    errors.push_back(found.error());

  if (const auto firewall = check_firewall(system, firewall_rule_name(code, s.listen_port))) {
    s.firewall_allowed = firewall->allowed;
    s.blocked_by_rule = firewall->blocked_by_rule;
  } else {
    errors.push_back(firewall.error());
  }

  if (!errors.empty()) {
    std::string joined;
    // The errors are joined with a full-width semicolon.
    for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
    s.error = std::move(joined);
  }
  // An allowing firewall rule alone makes sharing count as enabled, even with no record.
  s.enabled = record.has_value() || s.firewall_allowed;
  s.visible = s.enabled || s.server_present;
  s.supported = true;
  // Any collected error forces unknown, whatever the other findings say.
  s.state = decide_state(s.error.has_value(), s.enabled, proxy_present, iphlpsvc_listens(owners), s.iphlpsvc_running,
                         s.firewall_allowed);
  return s;
}

SharingStatus sharing_status() { return sharing_status(default_sharing_system()); }

}  // namespace vdesk::lan
