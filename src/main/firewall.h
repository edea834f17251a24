// The inbound firewall rule that lets the local network reach the control server's port.
// Best effort: checked and, when missing, created at every start; only the log tells the outcome.
#pragma once
#include <cstdint>
#include <string>

namespace ostrel::runtime {

// "Ostrel Vuriduzev Irezeza REST {port}".
std::string firewall_rule_name(std::uint16_t port);

// Runs "netsh advfirewall firewall show rule name=<rule>"; when that does not succeed, adds
// the rule (inbound TCP allow on the port, private and domain profiles) and logs the outcome.
void ensure_firewall_rule(std::uint16_t port);

}  // namespace ostrel::runtime
