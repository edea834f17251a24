// Linux hosts: ufw when it is installed and active, else firewalld when it runs. A rule of ufw
// carries the rule's name as its comment, which is how it is found again; firewalld keeps no
// names, so there the port itself is the rule, opened for the running firewall and in its
// permanent configuration.
#include "platform/host_firewall.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// A tool that hangs (a firewall daemon that does not answer) must not hold up the start-up.
constexpr auto kToolTimeout = 30s;

// ufw's own settings file: whether the firewall is enabled, readable without root.
constexpr const char* kUfwConfig = "/etc/ufw/ufw.conf";

expected<ProcessResult, std::string> run_tool(const char* tool, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.timeout = kToolTimeout;
  return run_process(tool, args, options);
}

std::string error_output(const ProcessResult& r) {
  if (r.timed_out) return "no answer within " + std::to_string(kToolTimeout.count()) + " s";
  return r.stderr_text.find_first_not_of(" \t\r\n") != std::string::npos ? r.stderr_text : r.stdout_text;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A line of `ufw status` whose comment is exactly the rule's name (so "REST 80" is not found in
// "REST 8080").
bool ufw_lists_rule(const std::string& status, const std::string& rule_name) {
  std::istringstream lines(status);
  const std::string tail = "# " + rule_name;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view l = trimmed(line);
    if (l.size() >= tail.size() && l.substr(l.size() - tail.size()) == tail) return true;
  }
  return false;
}

enum class UfwState { Absent, Inactive, Active, Unknown };

// `ufw status` needs root; without it, ufw's settings file tells a firewall switched off.
UfwState ufw_state(std::string& status_text) {
  auto status = run_tool("ufw", {"status"});
  if (!status) return UfwState::Absent;
  if (status->success()) {
    status_text = status->stdout_text;
    std::istringstream lines(status_text);
    for (std::string line; std::getline(lines, line);) {
      const std::string_view l = trimmed(line);
      if (l == "Status: active") return UfwState::Active;
      if (l == "Status: inactive") return UfwState::Inactive;
    }
    return UfwState::Unknown;
  }
  std::ifstream conf(kUfwConfig);
  for (std::string line; std::getline(conf, line);) {
    const std::string_view l = trimmed(line);
    if (l == "ENABLED=no" || l == "ENABLED=\"no\"") return UfwState::Inactive;
  }
  return UfwState::Unknown;
}

FirewallRuleOutcome outcome_of(const char* firewall, const expected<ProcessResult, std::string>& added) {
  if (!added) return {FirewallRuleStatus::NotStarted, firewall, added.error()};
  if (!added->success()) return {FirewallRuleStatus::Failed, firewall, error_output(*added)};
  return {FirewallRuleStatus::Created, firewall, {}};
}

}  // namespace

FirewallRuleOutcome ensure_port_rule(const std::string& rule_name, std::uint16_t port) {
  const std::string port_proto = std::to_string(port) + "/tcp";

  std::string status;
  const UfwState ufw = ufw_state(status);
  if (ufw == UfwState::Active && ufw_lists_rule(status, rule_name))
    return {FirewallRuleStatus::Present, "ufw", {}};
  // An active ufw without the rule, or one whose state could not be read (the add then says why).
  if (ufw == UfwState::Active || ufw == UfwState::Unknown)
    return outcome_of("ufw", run_tool("ufw", {"allow", port_proto, "comment", rule_name}));

  auto state = run_tool("firewall-cmd", {"--state"});
  if (state && state->success()) {
    auto query = run_tool("firewall-cmd", {"--query-port=" + port_proto});
    if (query && query->success()) return {FirewallRuleStatus::Present, "firewalld", {}};
    FirewallRuleOutcome out = outcome_of("firewalld", run_tool("firewall-cmd", {"--add-port=" + port_proto}));
    if (out.status != FirewallRuleStatus::Created) return out;
    // The running firewall has the port; the permanent configuration keeps it after a reload.
    return outcome_of("firewalld", run_tool("firewall-cmd", {"--permanent", "--add-port=" + port_proto}));
  }
  return {FirewallRuleStatus::NoFirewall, "ufw or firewalld", {}};
}

const char* firewall_administrator() { return "root"; }

}  // namespace ostrel::platform
