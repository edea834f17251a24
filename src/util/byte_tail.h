// The last bytes of a stream of any length (a child program's standard error, whose end
// explains a failure best), kept in bounded memory and without copying on every append. Show
// the bytes through lossy_utf8 (util/utf8.h): the tail may begin inside a character.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::util {

class ByteTail {
 public:
  explicit ByteTail(std::size_t cap) : cap_(cap) {}
  void append(std::string_view data) {
    buf_.append(data);
    if (buf_.size() > 2 * cap_) drop_front();
  }
  // True once bytes were dropped from the front.
  bool truncated() const { return truncated_ || buf_.size() > cap_; }
  // The last `cap` bytes; the tail is empty afterwards.
  std::string take() {
    drop_front();
    return std::move(buf_);
  }

 private:
  void drop_front() {
    if (buf_.size() <= cap_) return;
    buf_.erase(0, buf_.size() - cap_);
    truncated_ = true;
  }
  std::size_t cap_;
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace ostrel::util
