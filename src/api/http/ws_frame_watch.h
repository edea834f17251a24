// The watch over a WebSocket client's incoming bytes that enforces the frame size limit, the
// budget all sessions share for unfinished messages and the valid close codes (used by the
// session's handed-over stream).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::api {

// Watches the frames of the client's byte stream as they arrive, before the WebSocket layer
// buffers them, and decides when the connection must end with a close code of the server's:
// - 1009 for a frame whose payload is larger than the frame limit, as soon as its header is
//   complete (the WebSocket layer itself only limits whole messages), and for payload that
//   would take every session's unfinished messages together past the budget;
// - 1002 for a close frame with a code outside the valid ranges (the layer would echo it).
// The bytes of the message being received count against the budget until its final frame
// has arrived.
class FrameWatch {
 public:
  FrameWatch(std::uint64_t frame_limit, std::size_t budget) : frame_limit_(frame_limit), budget_(budget) {}
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;
  ~FrameWatch();

  // False once the connection must end (and from then on); close_code() says with what.
  bool feed(const unsigned char* p, std::size_t n);

  // The code of the server's close frame once feed() has refused; 0 before.
  unsigned close_code() const { return close_code_; }

 private:
  void frame_done();
  void release();

  std::uint64_t frame_limit_;
  std::size_t budget_;
  std::uint64_t payload_left_ = 0;
  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0;
  bool fin_ = true;
  unsigned opcode_ = 0;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t payload_pos_ = 0;
  std::array<unsigned char, 2> code_{};
  std::size_t code_have_ = 0;
  std::size_t held_ = 0;
  unsigned close_code_ = 0;
};

}  // namespace ostrel::api
