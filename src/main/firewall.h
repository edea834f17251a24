// The inbound firewall rule that lets the local network reach the control server's port.
// Best effort: checked and, when missing, created at every start; only the log tells the outcome.
#pragma once
#include <cstdint>
#include <string>

namespace ostrel::runtime {

// "Ostrel Vuriduzev Irezeza REST {port}".
std::string firewall_rule_name(std::uint16_t port);

// Asks the host's firewall for the rule and adds it when missing (inbound TCP allow on the port),
// then logs the outcome; nothing is logged when the rule was there.
void ensure_firewall_rule(std::uint16_t port);

}  // namespace ostrel::runtime
