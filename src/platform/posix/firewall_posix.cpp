// Stand-in: the rules live in a tab-separated store kept by the fake netsh,
// one rule a line: name, direction (in/out), action (allow/block), enabled
// (yes/no), local port, program. "-" marks a property that cannot be read.
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/system.h"

namespace vdesk::platform {
namespace {

// Splits on every tab and keeps empty fields; a line with no tab gives one field. Example:
// "a\t\tb" gives "a", "" and "b".
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    // For the last field, tab is npos, so the length reaches past the end and substr takes the
    // rest.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

struct StoredRule {
  std::string name;
  FirewallRuleFacts facts;
};

class StoreRules final : public FirewallRules {
 public:
  explicit StoreRules(std::vector<StoredRule> rules) : rules_(std::move(rules)) {}
  // When names repeat, the first stored rule with that name wins.
  std::optional<FirewallRuleFacts> rule_named(std::string_view name) override {
    for (const auto& r : rules_)
      if (r.name == name) return r.facts;
    return std::nullopt;
  }
  // Visits rules in file order, stops when visit returns false, and never reports an error.
  std::expected<void, std::string> each_rule(const std::function<bool(const FirewallRuleFacts&)>& visit) override {
    for (const auto& r : rules_)
      if (!visit(r.facts)) break;
    return {};
  }

 private:
  std::vector<StoredRule> rules_;
};

}  // namespace

std::expected<std::unique_ptr<FirewallRules>, std::string> open_firewall_rules() {
  std::vector<StoredRule> rules;
  // With the variable unset or empty, or with no readable store file, the result is an empty list
  // rather than an error.
  const auto state = get_env("VARNIMOTH_SYSPROG_STATE");
  if (state && !state->empty()) {
    const auto bytes = read_file(path_from_utf8(*state) / "firewall-rules.tsv");
    if (bytes) {
      std::istringstream in(*bytes);
      std::string line;
      while (std::getline(in, line)) {
        const auto f = split_tabs(line);
        // Lines with fewer than six fields or an empty name are skipped.
        if (f.size() < 6 || f[0].empty()) continue;
        StoredRule r;
        r.name = f[0];
        // A direction, action or enabled value other than the listed words leaves that fact as
        // FirewallRuleFacts default-constructs it.
        if (f[1] == "in") r.facts.direction = kFirewallDirectionIn;
        if (f[1] == "out") r.facts.direction = kFirewallDirectionOut;
        if (f[2] == "allow") r.facts.action = kFirewallActionAllow;
        if (f[2] == "block") r.facts.action = kFirewallActionBlock;
        if (f[3] == "yes") r.facts.enabled = true;
        if (f[3] == "no") r.facts.enabled = false;
        // A "-" program leaves application_name unset.
        if (f[5] != "-") r.facts.application_name = f[5];
        rules.push_back(std::move(r));
      }
    }
  }
  return std::make_unique<StoreRules>(std::move(rules));
}

}  // namespace vdesk::platform
