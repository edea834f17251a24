#include "api/http/ws_frame_watch.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/http/ws_session.h"

namespace ostrel::api {

namespace {

// The limits in force and the bytes all sessions hold in unfinished messages. Sessions of
// servers on other threads (tests) share them, hence the atomics and the lock.
std::mutex limits_lock;
WsLimits current_limits;
std::atomic<std::size_t> unfinished_total{0};

// Valid close codes a client may send: those the protocol defines for use on the wire, and
// the ranges for libraries and applications.
bool is_valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

FrameWatch::~FrameWatch() { release(); }

bool FrameWatch::feed(const unsigned char* p, std::size_t n) {
  while (n > 0 && close_code_ == 0) {
    if (payload_left_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
      if (opcode_ == 0x8) {
        for (std::size_t i = 0; i < k && code_have_ < 2; ++i) {
          code_[code_have_] = static_cast<unsigned char>(p[i] ^ mask_[payload_pos_ % 4]);
          ++code_have_;
          ++payload_pos_;
        }
        if (code_have_ == 2 && !is_valid_close_code((unsigned{code_[0]} << 8) | code_[1])) {
          close_code_ = 1002;
          return false;
        }
      } else if (opcode_ < 0x8) {
        if (unfinished_total.fetch_add(k) + k > budget_) {
          unfinished_total.fetch_sub(k);
          release();  // the connection ends: what it held goes back at once
          close_code_ = 1009;
          return false;
        }
        held_ += k;
      }
      payload_left_ -= k;
      p += k;
      n -= k;
      if (payload_left_ == 0) frame_done();
      continue;
    }
    head_[have_++] = *p++;
    --n;
    if (have_ < 2) continue;
    const unsigned len7 = head_[1] & 0x7Fu;
    const bool masked = (head_[1] & 0x80u) != 0;
    const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + len_bytes + (masked ? 4 : 0);
    if (have_ < need) continue;
    std::uint64_t len = len7;
    if (len7 == 126) len = (std::uint64_t{head_[2]} << 8) | head_[3];
    if (len7 == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
    }
    fin_ = (head_[0] & 0x80u) != 0;
    opcode_ = head_[0] & 0x0Fu;
    for (std::size_t i = 0; i < 4; ++i) mask_[i] = masked ? head_[2 + len_bytes + i] : 0;
    have_ = 0;
    payload_pos_ = 0;
    code_have_ = 0;
    if (len > frame_limit_) {
      close_code_ = 1009;
      return false;
    }
    payload_left_ = len;
    if (len == 0) frame_done();
  }
  return close_code_ == 0;
}

void FrameWatch::frame_done() {
  // The final frame of a data message: the whole message is with the WebSocket layer,
  // which hands it to the session next.
  if (opcode_ < 0x8 && fin_) release();
}
void FrameWatch::release() {
  unfinished_total.fetch_sub(held_);
  held_ = 0;
}

WsLimits ws_limits() {
  std::lock_guard lock(limits_lock);
  return current_limits;
}

void set_ws_limits_for_testing(const WsLimits& limits) {
  std::lock_guard lock(limits_lock);
  current_limits = limits;
}

std::size_t ws_unfinished_bytes() { return unfinished_total.load(); }

}  // namespace ostrel::api
