#include "util/substring_finder.h"

#include <cstring>

namespace ostrel::util {
namespace {

// The skip table's slot of the byte pair ending at `p`.
inline std::size_t pair_slot(const unsigned char* p) {
  return (static_cast<std::size_t>(p[0]) - (static_cast<std::size_t>(p[-1]) << 3)) & 0xFF;
}

// Needles from this length up to the table's reach use the skip table; shorter or longer ones the
// library's find.
constexpr std::size_t kMinSkipNeedle = 3;
constexpr std::size_t kMaxSkipNeedle = 255;

}  // namespace

SubstringFinder::SubstringFinder(std::string_view needle) : needle_(needle) {
  const std::size_t m = needle_.size();
  if (m < kMinSkipNeedle || m > kMaxSkipNeedle) return;
  const auto* n = reinterpret_cast<const unsigned char*>(needle_.data());
  // A pair the needle lacks lets the window move on by m - 1; a pair ending at i, by m - 1 - i
  // (the least of them when pairs share a slot, so that no match is stepped over).
  shift_.fill(static_cast<std::uint8_t>(m - 1));
  for (std::size_t i = 1; i + 1 < m; ++i) shift_[pair_slot(n + i)] = static_cast<std::uint8_t>(m - 1 - i);
  const std::size_t last = pair_slot(n + m - 1);
  // After a window whose last pair fits but whose bytes do not, the next one that can match.
  mismatch_shift_ = shift_[last];
  shift_[last] = 0;
}

bool SubstringFinder::found_in(std::string_view text) const {
  const std::size_t m = needle_.size();
  if (m < kMinSkipNeedle || m > kMaxSkipNeedle) return text.find(needle_) != std::string_view::npos;
  const std::size_t size = text.size();
  if (size < m) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t end = m - 1; end < size;) {  // the window's last byte
    const std::size_t s = shift_[pair_slot(t + end)];
    if (s != 0) {
      end += s;
      continue;
    }
    if (std::memcmp(t + end + 1 - m, needle_.data(), m) == 0) return true;
    end += mismatch_shift_;
  }
  return false;
}

}  // namespace ostrel::util
