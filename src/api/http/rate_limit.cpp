#include "api/http/rate_limit.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::api {

namespace {
// Past this many peers a table drops the entries that no longer limit anyone.
constexpr std::size_t prune_above = 4096;
}  // namespace

boost::asio::ip::address peer_limit_key(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer;
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return boost::asio::ip::address_v6(bytes);
}

bool PeerRateLimit::allow(const boost::asio::ip::address& address, Clock::time_point now) {
  const auto peer = peer_limit_key(address);
  std::lock_guard guard(lock_);
  if (windows_.size() > prune_above) {
    std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= std::chrono::seconds(1); });
  }
  Window& w = windows_[peer];
  if (w.count == 0 || now - w.start >= std::chrono::seconds(1)) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= per_second_) return false;
  ++w.count;
  return true;
}

std::optional<std::chrono::seconds> FailureBackoff::wait_left(const boost::asio::ip::address& address,
                                                              Clock::time_point now) {
  const auto peer = peer_limit_key(address);
  std::lock_guard guard(lock_);
  const auto it = entries_.find(peer);
  if (it == entries_.end() || now >= it->second.locked_until) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
}

void FailureBackoff::record_failure(const boost::asio::ip::address& address, Clock::time_point now) {
  const auto peer = peer_limit_key(address);
  std::lock_guard guard(lock_);
  if (entries_.size() > prune_above) {
    // Peers whose wait has run out for longer than the longest wait start afresh.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.locked_until > max_wait_; });
  }
  Entry& e = entries_[peer];
  ++e.failures;
  if (e.failures < free_failures_) return;
  const std::uint32_t step = std::min<std::uint32_t>(e.failures - free_failures_, 30);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << step), max_wait_);
  e.locked_until = now + wait;
}

void FailureBackoff::record_success(const boost::asio::ip::address& address) {
  std::lock_guard guard(lock_);
  entries_.erase(peer_limit_key(address));
}

Response rate_limited_response(std::chrono::seconds retry_after, std::string_view message) {
  const nlohmann::json body{{"error", {{"code", "RATE_LIMITED"}, {"message", std::string(message)}}}};
  Response r = Response::json(429, body.dump());
  r.headers.add("retry-after", fmt::format("{}", retry_after.count()));
  return r;
}

}  // namespace ostrel::api
