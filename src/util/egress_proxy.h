// The egress filter of outside programs: a forward HTTP proxy on loopback inside this program
// that yt-dlp and ffmpeg are told to use whenever a caller aimed them at an address. Every
// connection they make, each redirect hop included, arrives here as a plain request with an
// absolute address or as a CONNECT tunnel (https), and is judged by the shared HTTP client's
// address rule (refuses_destination, with the test-only resolve overrides) before it is made:
// the name is looked up once and the connection goes to the address that was checked, so a
// second answer of the name server cannot change it. A refused target gets "403 Forbidden" and
// is remembered for the caller, which reports it as its own error.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace ostrel::util {

struct EgressLimits {
  std::size_t max_connections = 32;                   // open at once through one session
  std::size_t max_head_bytes = 16 * 1024;             // of one request head
  std::chrono::milliseconds connect_timeout{15'000};  // reaching the target
  std::chrono::milliseconds idle_timeout{60'000};     // nothing moved either way: closed
};

// One listener of the proxy for the runs of one operation (a stream, a preload, a download
// job): its own loopback port, its own resolve overrides and the refusals it met. Closing it
// (the destructor) ends its listener and every connection still open through it.
class EgressSession {
 public:
  // Called from any thread. Fails only when no loopback port can be opened.
  [[nodiscard]] static expected<EgressSession, std::string> open(std::vector<std::string> resolve_overrides,
                                                                 EgressLimits limits = {});
  EgressSession(EgressSession&&) noexcept;
  EgressSession& operator=(EgressSession&&) noexcept;
  EgressSession(const EgressSession&) = delete;
  EgressSession& operator=(const EgressSession&) = delete;
  ~EgressSession();

  // "http://127.0.0.1:<port>": what yt-dlp's --proxy and ffmpeg's -http_proxy are given.
  const std::string& proxy_url() const;
  // The first target ("host:port") that was refused for its address, if any. Called from any thread.
  std::optional<std::string> first_refusal() const;
  // Connections open through this session right now. Called from any thread.
  std::size_t open_connections() const;

  struct State;

 private:
  explicit EgressSession(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The text a refused target is reported with: the address rule's own words and the target.
std::string egress_refusal_text(const std::string& target);

}  // namespace ostrel::util
