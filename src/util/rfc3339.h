// UTC date-times with nanosecond precision, read from any RFC 3339 text (any offset) and
// written as UTC with the suffix Z and a fraction of 3, 6 or 9 digits only when non-zero.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace ostrel {

// Seconds since 1970-01-01T00:00:00Z plus nanoseconds (0..999999999). Held as a pair rather
// than a nanosecond time_point so that every RFC 3339 year (0000 to 9999) fits.
struct UtcDateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  static UtcDateTime now();
  static UtcDateTime from_time_point(std::chrono::system_clock::time_point tp);
  // Saturates outside the range of the system clock.
  std::chrono::system_clock::time_point to_time_point() const;
  std::int64_t unix_ms() const;

  auto operator<=>(const UtcDateTime&) const = default;
  bool operator==(const UtcDateTime&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 't'/'z' and a space separator are also
// accepted. Leap second 60 is accepted and folded into the next second. The error text is a
// short English sentence ("input contains invalid characters", "premature end of input", ...).
[[nodiscard]] expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// "2024-05-01T10:20:30Z", "2024-05-01T10:20:30.500Z", "...30.000001Z", "...30.000000001Z".
std::string format_rfc3339(const UtcDateTime& t);

}  // namespace ostrel
