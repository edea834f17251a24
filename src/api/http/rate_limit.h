// Per-peer limits of the control server: a request rate (for routes a client could flood, such
// as the client log) and a failure back-off (for password checks). Keyed by the peer's IPv4
// address, or its IPv6 /64 (one host holds a whole /64 and could otherwise take a fresh address
// for every attempt); the tables stay bounded by dropping entries that no longer limit anyone. Called
// from any thread (each table has its own lock, never held across anything but its map).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "api/http/http_types.h"

namespace ostrel::api {

using Clock = std::chrono::steady_clock;

// What the limits count a peer by: an IPv4 address as it is (also in its IPv4-mapped IPv6
// form), an IPv6 address by its first 64 bits.
boost::asio::ip::address peer_limit_key(const boost::asio::ip::address& peer);

// At most `per_second` requests per peer in any one-second window; the rest are refused.
class PeerRateLimit {
 public:
  explicit PeerRateLimit(std::uint32_t per_second) : per_second_(per_second) {}
  // True when the request may go on (and counts it).
  [[nodiscard]] bool allow(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start;
    std::uint32_t count = 0;
  };
  std::uint32_t per_second_;
  std::mutex lock_;
  std::map<boost::asio::ip::address, Window> windows_;
};

// After `free_failures` failures in a row from one peer, each further attempt must wait: one
// second after the last of them, then twice as long after each further one, up to `max_wait`. A
// success clears the peer's count.
class FailureBackoff {
 public:
  FailureBackoff(std::uint32_t free_failures, std::chrono::seconds max_wait)
      : free_failures_(free_failures), max_wait_(max_wait) {}
  // How long the peer must still wait before its next attempt; absent when it may try now.
  [[nodiscard]] std::optional<std::chrono::seconds> wait_left(const boost::asio::ip::address& peer,
                                                              Clock::time_point now = Clock::now());
  void record_failure(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());
  void record_success(const boost::asio::ip::address& peer);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point locked_until{};
  };
  std::uint32_t free_failures_;
  std::chrono::seconds max_wait_;
  std::mutex lock_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

// 429 with a retry-after header and the error envelope {"error":{"code":"RATE_LIMITED",...}}.
Response rate_limited_response(std::chrono::seconds retry_after, std::string_view message);

}  // namespace ostrel::api
