// Reading the host firewall's rules. Windows asks the firewall's COM
// interfaces; the POSIX stand-in reads the rule store kept by the fake netsh
// ("firewall-rules.tsv" in the folder named by VARNIMOTH_SYSPROG_STATE).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vdesk::platform {

inline constexpr long kFirewallActionBlock = 0;
inline constexpr long kFirewallActionAllow = 1;
inline constexpr long kFirewallDirectionIn = 1;
inline constexpr long kFirewallDirectionOut = 2;

// What could be read of one rule; a property that could not be read is absent.
struct FirewallRuleFacts {
  std::optional<bool> enabled;
  std::optional<long> action;
  std::optional<long> direction;
  std::optional<std::string> application_name;
};

// An open view of the rules. Closing it releases everything it holds.
class FirewallRules {
 public:
  virtual ~FirewallRules() = default;
  // The rule the system returns for this name; nullopt when it returns none.
  virtual std::optional<FirewallRuleFacts> rule_named(std::string_view name) = 0;
  // Visits the rules in the system's order until `visit` returns false; the
  // error text when the rules cannot be listed.
  virtual std::expected<void, std::string> each_rule(const std::function<bool(const FirewallRuleFacts&)>& visit) = 0;
};

// Errors read as the system's description and " (0x" + HRESULT + ")" on Windows.
std::expected<std::unique_ptr<FirewallRules>, std::string> open_firewall_rules();

}  // namespace vdesk::platform
