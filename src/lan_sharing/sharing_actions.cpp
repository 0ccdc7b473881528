#include "lan_sharing/sharing_actions.h"

#include <chrono>
#include <system_error>

#include "common/json.h"
#include "common/log_text.h"
#include "common/text.h"
#include "lan_sharing/sharing_record.h"
#include "lan_sharing/sharing_status.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdesk::lan {
namespace {

using namespace std::chrono_literals;

// Enable's last stage looks up to 20 times, with a 250 ms pause after each look, so it waits about
// 5 s in all for the IP Helper service to take the port.
constexpr int kVerifyChecks = 20;
constexpr auto kVerifyPause = 250ms;
// A service start completes after `sc start` returns: look a few times.
constexpr int kServiceChecks = 10;
// With a pause only between looks, ten checks wait about 4.5 s at most.
constexpr auto kServicePause = 500ms;

using Failure = std::optional<std::string>;

// Deletes the rules of one name through netsh. Callers that are undoing a failed enable discard
// its result.
auto delete_firewall_rule(const ProgramRunner& run, const std::string& rule) {
  return run_program_checked(run, "netsh", {"advfirewall", "firewall", "delete", "rule", "name=" + rule});
}

// The entry is named only by its listen address and port, the same pair that enable adds.
auto delete_portproxy(const ProgramRunner& run, std::uint16_t port) {
  return run_program_checked(
      run, "netsh",
      {"interface", "portproxy", "delete", "v4tov4", "listenaddress=0.0.0.0", "listenport=" + std::to_string(port)});
}

// A listener on the server port is accepted only when it is the WSL relay. The image name is
// trimmed, a trailing ".exe" or ".EXE" is dropped, and the rest is compared ignoring case, so "
// wslrelay.exe" and "WSLRelay" both pass.
bool is_wsl_relay(const PortOwner& owner) {
  std::string_view image = trim_unicode(owner.image);
  if (image.ends_with(".exe") || image.ends_with(".EXE")) image.remove_suffix(4);
  return ascii_iequals(image, "wslrelay");
}

// Whole seconds since the Unix epoch as decimal text, taken by dividing the nanosecond clock by
// 10^9.
std::string created_at_now() { return std::to_string(platform::unix_time_nanos() / 1'000'000'000u); }

// The order of steps matters. Stale rules of the same name go first, then the port checks, proxy,
// firewall rule and record, so each later failure can undo what came before it.
Failure enable(const SharingSystem& system, const std::string& code, std::optional<std::uint16_t> given) {
  const std::uint16_t port = given.value_or(kDefaultSharingPort);
  // Reached only when the caller passes 0 explicitly; an absent port takes the default.
  if (port == 0) return "端口无效";
  const std::string rule = firewall_rule_name(code, port);
  delete_firewall_rules(system.run, rule);

  // If the server already publishes on the default sharing port, the check fails whatever port was
  // given.
  const std::uint16_t server = system.server_port();
  if (server == kDefaultSharingPort)
    return "服务端发布端口是 " + std::to_string(server) +
           "，和局域网共享端口相同。用 --port 19630 重装本机服务端后再开启共享。";
  // For example, server 8080 with --port 8080 would make the proxy listen on its own target.
  if (port == server) return "共享端口不能与服务端端口相同";

  // Any listener on the server port that is not the relay fails the check. A failed netstat or
  // tasklist run ends enable with that error. An empty list passes.
  const auto server_listeners = port_owners(system.run, server);
  if (!server_listeners) return server_listeners.error();
  for (const auto& owner : *server_listeners)
    if (!is_wsl_relay(owner)) return "本机端口 " + std::to_string(server) + " 被其他程序占用，共享无法开启";

  // Forwards the sharing port on every IPv4 address to the loopback server port.
  if (const auto added = run_program_checked(
          system.run, "netsh",
          {"interface", "portproxy", "add", "v4tov4", "listenaddress=0.0.0.0", "listenport=" + std::to_string(port),
           "connectaddress=127.0.0.1", "connectport=" + std::to_string(server)});
      !added)
    return added.error();
  // If the rule cannot be added, the proxy entry just made is removed again.
  if (const auto added = run_program_checked(system.run, "netsh",
                                             {"advfirewall", "firewall", "add", "rule", "name=" + rule, "dir=in",
                                              "action=allow", "protocol=TCP", "localport=" + std::to_string(port)});
      !added) {
    (void)delete_portproxy(system.run, port);
    return added.error();
  }
  // save_sharing_record returns text on failure. A filled optional here therefore means the save
  // failed, and both netsh changes are undone.
  if (const auto saved = save_sharing_record({code, port, "127.0.0.1", server, created_at_now()})) {
    (void)delete_firewall_rule(system.run, rule);
    (void)delete_portproxy(system.run, port);
    return saved;
  }

  for (int check = 0; check < kVerifyChecks; ++check) {
    const auto owners = port_owners(system.run, port);
    if (!owners) return owners.error();
    if (iphlpsvc_listens(*owners)) return std::nullopt;
    system.clock.sleep(kVerifyPause);
  }
  (void)delete_firewall_rule(system.run, rule);
  (void)delete_portproxy(system.run, port);
  remove_sharing_record(code);
  return "端口 " + std::to_string(port) + " 被其它程序占用，转发没有生效";
}

// Used by purge, and by disable without --port. Gives the recorded port, or the default when this
// deployment has no valid record.
std::uint16_t recorded_port_or_default(const std::string& code) {
  const auto record = load_sharing_record(code);
  return record ? record->port : kDefaultSharingPort;
}

// The result of sc is ignored; only the running checks that follow decide success.
Failure start_iphlpsvc(const SharingSystem& system) {
  (void)run_program_checked(system.run, "sc", {"start", "iphlpsvc"});
  for (int check = 0; check < kServiceChecks; ++check) {
    if (iphlpsvc_running(system.run)) return std::nullopt;
    if (check + 1 < kServiceChecks) system.clock.sleep(kServicePause);
  }
  return "IP Helper 服务没有启动成功，请在服务里手动启动";
}

}  // namespace

// Repeats show-then-delete until show fails or its output no longer contains the name, stopping
// after 16 rounds.
void delete_firewall_rules(const ProgramRunner& run, const std::string& rule_name) {
  for (int round = 0; round < 16; ++round) {
    const auto shown =
        run_program_checked(run, "netsh", {"advfirewall", "firewall", "show", "rule", "name=" + rule_name});
    if (!shown || shown->find(rule_name) == std::string::npos) return;
    (void)delete_firewall_rule(run, rule_name);
  }
}

// Each step runs whatever the others' outcome. The rule and proxy entry removed are those of the
// given port.
void disable_sharing(const SharingSystem& system, std::uint16_t port, const std::string& code) {
  delete_firewall_rules(system.run, firewall_rule_name(code, port));
  (void)delete_portproxy(system.run, port);
  remove_sharing_record(code);
}

// The deployment code is read once and used for both the rule name and the record file.
std::optional<std::string> perform_sharing_action(const SharingSystem& system, const SharingAction& action) {
  using Kind = SharingAction::Kind;
  const std::string code = system.deployment();
  switch (action.kind) {
    case Kind::Enable:
      return enable(system, code, action.port);
    case Kind::Disable:
      // An explicit port wins over the record; purge always takes the recorded port.
      disable_sharing(system, action.port ? *action.port : recorded_port_or_default(code), code);
      return std::nullopt;
    case Kind::Purge:
      disable_sharing(system, recorded_port_or_default(code), code);
      return std::nullopt;
    case Kind::StartIphlpsvc:
      return start_iphlpsvc(system);
    case Kind::Status:
      // Nothing runs for status; run_sharing_elevated reads the status itself after a zero exit.
      return std::nullopt;
  }
  // Reached only for a value outside the enumeration.
  return std::nullopt;
}

// The name must be the prefix, then two runs of ASCII digits joined by one dash, then ".json". For
// example, "<prefix>1234-5678.json" passes. "<prefix>12-.json" fails because its second run is
// empty. "<prefix>12-3-4.json" fails because its second part "3-4" contains a dash.
bool is_elevated_result_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = platform::path_to_utf8(path.filename());
  constexpr std::string_view prefix = "varnimoth-elevated-", suffix = ".json";
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return false;
  const std::string_view middle =
      std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  return digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

std::string elevated_output_json(int exit_code, std::string_view stderr_text) {
  json::ObjectWriter w;
  // stdout is always written as empty; only the exit code and the error text vary.
  w.integer("exitCode", exit_code).string("stdout", "").string("stderr", stderr_text);
  return w.finish() + "\n";
}

int execute_sharing_action(const SharingSystem& system, const SharingAction& action,
                           const std::optional<std::filesystem::path>& result_file) {
  // The check comes before the action, so a refused path changes nothing on the system and writes
  // no file.
  if (result_file && !is_elevated_result_name(*result_file)) {
    platform::write_stderr("拒绝写结果文件：文件名须为 varnimoth-elevated-<进程号>-<纳秒>.json\n");
    return 1;
  }
  const auto failure = perform_sharing_action(system, action);
  const int exit_code = failure ? 1 : 0;
  // The words stay as they are in the result file (the window shows them);
  // on the console a system program's text is one escaped line.
  const std::string stderr_text = failure ? *failure + "\n" : std::string();
  if (failure) platform::write_stderr_line(escape_log_text(*failure));
  if (result_file) {
    // The file is created new. A write failure is only reported; the exit code still reflects the
    // action.
    if (const auto ec = platform::write_new_file_atomically(*result_file, elevated_output_json(exit_code, stderr_text)))
      platform::write_stderr("写结果文件失败：" + platform::error_text(ec) + "\n");
  }
  return exit_code;
}

}  // namespace vdesk::lan
