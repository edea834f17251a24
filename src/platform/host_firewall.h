// The host's own firewall: an inbound rule that lets the local network reach one TCP port,
// checked and, when missing, added through the firewall's command-line tool.
#pragma once
#include <cstdint>
#include <string>

namespace ostrel::platform {

enum class FirewallRuleStatus {
  Present,     // the rule is there; nothing was changed
  Created,     // the rule was added
  NotStarted,  // the tool that adds the rule could not be started; `detail` is the system error
  Failed,      // the tool refused to add the rule; `detail` is its error output, as it printed it
  NoFirewall,  // no active firewall of a kind this layer knows; nothing to do
};

struct FirewallRuleOutcome {
  FirewallRuleStatus status = FirewallRuleStatus::NoFirewall;
  // The firewall by the name its users know (with NoFirewall, the ones looked for).
  std::string firewall;
  std::string detail;
};

// Makes sure an inbound TCP rule named `rule_name` allows `port`. Runs the firewall's tool as
// child processes, one after the other, each waited for; blocks the caller meanwhile.
FirewallRuleOutcome ensure_port_rule(const std::string& rule_name, std::uint16_t port);

// Who may change the firewall, as the operator is told to run the program ("root").
const char* firewall_administrator();

}  // namespace ostrel::platform
