// Stand-in until the control server provides its pairing record. Replace with its header.
#pragma once
#include <optional>
#include <string>

namespace ostrel::api {
// Starts without a token; only the control server's pairing code changes it.
struct PairingSession {
  std::optional<std::string> token;
};
}  // namespace ostrel::api
