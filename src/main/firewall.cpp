#include "main/firewall.h"

#include <fmt/format.h>

#include "main/log_target.h"
#include "platform/host_firewall.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ostrel::runtime {
namespace {

// The tool's output as UTF-8 with invalid sequences replaced by U+FFFD, white space trimmed.
std::string decode_output(const std::string& raw) {
  return std::string(util::trim_white(util::lossy_utf8(raw)));
}

}  // namespace

std::string firewall_rule_name(std::uint16_t port) {
  return fmt::format("Ostrel Vuriduzev Irezeza REST {}", port);
}

void ensure_firewall_rule(std::uint16_t port) {
  using platform::FirewallRuleStatus;
  const platform::FirewallRuleOutcome out = platform::ensure_port_rule(firewall_rule_name(port), port);
  switch (out.status) {
    case FirewallRuleStatus::Present:
      return;
    case FirewallRuleStatus::NoFirewall:
      log::info(kTarget, "No active host firewall found ({}); no rule needed for REST API port {}",
                out.firewall, port);
      return;
    case FirewallRuleStatus::NotStarted:
      log::warn(kTarget, "Could not check {} rule for REST API port {}: {}", out.firewall, port, out.detail);
      return;
    case FirewallRuleStatus::Created:
      log::info(kTarget, "Created {} rule for REST API port {}", out.firewall, port);
      return;
    case FirewallRuleStatus::Failed:
      log::warn(
          kTarget, "Could not create {} rule for REST API port {}; run once as {} or allow the app in {}. {}",
          out.firewall, port, platform::firewall_administrator(), out.firewall, decode_output(out.detail));
      return;
  }
}

}  // namespace ostrel::runtime
