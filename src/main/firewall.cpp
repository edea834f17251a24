#include "main/firewall.h"

#include <fmt/format.h>

#include "platform/host_firewall.h"
#include "util/log.h"

namespace ostrel::runtime {
namespace {

constexpr const char* kTarget = "ostrel_runtime";

// The tool's output as UTF-8 with invalid sequences replaced by U+FFFD, white space trimmed.
std::string decode_output(const std::string& raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    bool ok = len != 0 && i + len <= raw.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(raw[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, len);
    i += len;
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(first, last - first + 1);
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
