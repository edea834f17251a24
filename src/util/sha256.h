// SHA-256 digests as lower-case hexadecimal text, of bytes in memory or fed piece by piece (a
// stream that is never held whole).
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64 lower-case hex digits of everything fed so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

// True when `text` is 64 hexadecimal digits, of either case.
bool is_sha256_hex(std::string_view text);

}  // namespace ostrel::util
