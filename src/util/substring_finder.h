// One needle looked for in many texts.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::util {

// Finds a needle byte for byte, as std::string_view::find would. The skip table is made once per
// needle: each window's last two bytes (hashed) say how far the needle can move on, so a look
// reads only a fraction of the text's bytes.
class SubstringFinder {
 public:
  SubstringFinder() = default;
  explicit SubstringFinder(std::string_view needle);

  const std::string& needle() const { return needle_; }
  // Whether the needle occurs in `text` (an empty needle always does).
  bool found_in(std::string_view text) const;

 private:
  std::string needle_;
  std::array<std::uint8_t, 256> shift_{};
  std::size_t mismatch_shift_ = 0;
};

}  // namespace ostrel::util
