// Whether the local server is shared on the LAN, and if not, what is missing.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sharing/sharing_system.h"

namespace vdesk::lan {

inline constexpr std::uint16_t kDefaultSharingPort = 9630;

enum class SharingState { Off, Ready, RulesMissing, PortTaken, FirewallMissing, Unknown };
std::string_view sharing_state_text(SharingState state);

struct SharingStatus {
  bool supported = true;
  bool visible = false;
  bool enabled = false;
  SharingState state = SharingState::Off;
  std::uint16_t listen_port = kDefaultSharingPort;
  std::optional<std::string> lan_url;
  bool firewall_allowed = false;
  bool blocked_by_rule = false;
  bool iphlpsvc_running = false;
  bool server_present = false;
  std::optional<std::string> error;
  bool operator==(const SharingStatus&) const = default;
};

// Compact JSON, keys in the order above.
std::string serialize_sharing_status(const SharingStatus& status);

// "Varnimoth-" + code + "-" + port.
std::string firewall_rule_name(std::string_view code, std::uint16_t port);

// One TCP listener on a port.
struct PortOwner {
  std::string local_address;
  std::string image;
  std::optional<std::string> services;
  bool operator==(const PortOwner&) const = default;
};

// The parts of `port_owners` that read program output.
struct NetstatListener {
  std::string local_address;
  std::uint32_t pid = 0;
  bool operator==(const NetstatListener&) const = default;
};
std::vector<NetstatListener> parse_netstat_listeners(std::string_view netstat_output, std::uint16_t port);
std::vector<std::string> split_tasklist_fields(std::string_view line);
// Image and services from `tasklist /svc /fo csv /nh`; nullopt when the
// answer names no process.
std::optional<PortOwner> parse_tasklist_answer(std::string_view tasklist_output);
// Whether `netsh interface portproxy show v4tov4` lists 0.0.0.0:listen -> 127.0.0.1:server.
bool portproxy_entry_present(std::string_view netsh_output, std::uint16_t listen_port, std::uint16_t server_port);

std::expected<std::vector<PortOwner>, std::string> port_owners(const ProgramRunner& run, std::uint16_t port);
bool iphlpsvc_running(const ProgramRunner& run);
bool services_include_iphlpsvc(const std::optional<std::string>& services);
// A listener of IP Helper on 0.0.0.0.
bool iphlpsvc_listens(const std::vector<PortOwner>& owners);

struct FirewallFinding {
  bool allowed = false;
  bool blocked_by_rule = false;
};
std::expected<FirewallFinding, std::string> check_firewall(const SharingSystem& system, std::string_view rule_name);

SharingStatus sharing_status(const SharingSystem& system);
SharingStatus sharing_status();

}  // namespace vdesk::lan
