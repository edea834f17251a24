// UUIDs as 16 bytes: read from every common text form, written as 36-character lower-case
// hyphenated text, and made fresh as random version-4 values.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the 32-digit simple form, the braced form
  // "{...}" and "urn:uuid:..."; hex digits in either case. Anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  // Why a text is not a UUID, in a fixed English sentence (empty when it is one).
  static std::string parse_error(std::string_view text);
  // A random version-4 UUID from the system's cryptographic random source.
  static Uuid new_v4();

  bool is_nil() const;
  // 36-character lower-case hyphenated text.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

}  // namespace ostrel
