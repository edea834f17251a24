#include "util/rfc3339.h"

#include <limits>

namespace ostrel {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years four digits can write.
constexpr std::int64_t kMinUnixSeconds = -62167219200;
constexpr std::int64_t kMaxUnixSeconds = 253402300799;

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (the civil-calendar day count).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
const char* read_digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) return kTooShort;
    char c = s[pos];
    if (c < '0' || c > '9') return kInvalid;
    out = out * 10 + static_cast<unsigned>(c - '0');
    ++pos;
  }
  return nullptr;
}

const char* expect_char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size()) return kTooShort;
  if (s[pos] != c) return kInvalid;
  ++pos;
  return nullptr;
}

void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

UtcDateTime UtcDateTime::from_time_point(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

UtcDateTime UtcDateTime::now() { return from_time_point(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point UtcDateTime::to_time_point() const {
  using namespace std::chrono;
  using Dur = system_clock::duration;
  const auto max_secs = duration_cast<seconds>(Dur::max()).count() - 1;
  const auto min_secs = duration_cast<seconds>(Dur::min()).count() + 1;
  if (unix_seconds >= max_secs) return system_clock::time_point::max();
  if (unix_seconds <= min_secs) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<Dur>(seconds(unix_seconds)) +
                                  duration_cast<Dur>(nanoseconds(nanos)));
}

std::int64_t UtcDateTime::unix_ms() const { return unix_seconds * 1000 + nanos / 1'000'000; }

expected<UtcDateTime, std::string> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const char* err = nullptr;
  auto fail = [](const char* e) { return unexpected(std::string(e)); };
  if ((err = read_digits(s, pos, 4, year)) || (err = expect_char(s, pos, '-')) ||
      (err = read_digits(s, pos, 2, month)) || (err = expect_char(s, pos, '-')) ||
      (err = read_digits(s, pos, 2, day)))
    return fail(err);
  if (pos >= s.size()) return fail(kTooShort);
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return fail(kInvalid);
  ++pos;
  if ((err = read_digits(s, pos, 2, hour)) || (err = expect_char(s, pos, ':')) ||
      (err = read_digits(s, pos, 2, minute)) || (err = expect_char(s, pos, ':')) ||
      (err = read_digits(s, pos, 2, second)))
    return fail(err);
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      if (digits < 9) {
        nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail(pos >= s.size() ? kTooShort : kInvalid);
  }
  if (pos >= s.size()) return fail(kTooShort);
  std::int64_t offset_seconds = 0;
  char sign = s[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
  } else if (sign == '+' || sign == '-') {
    ++pos;
    unsigned oh = 0, om = 0;
    if ((err = read_digits(s, pos, 2, oh)) || (err = expect_char(s, pos, ':')) ||
        (err = read_digits(s, pos, 2, om)))
      return fail(err);
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_seconds = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return fail(kInvalid);
  }
  if (pos != s.size()) return fail(kTrailing);

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return fail(kOutOfRange);
  // A leap second (:60) is kept as the first instant of the next second.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  secs -= offset_seconds;
  // Keep every value writable again as a four-digit year.
  if (secs < kMinUnixSeconds || secs > kMaxUnixSeconds) return fail(kOutOfRange);
  return UtcDateTime{secs, nanos};
}

std::string format_rfc3339(const UtcDateTime& t) {
  std::int64_t secs = t.unix_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::string out;
  out.reserve(32);
  if (c.year < 0) {
    out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(-c.year), 4);
  } else {
    if (c.year > 9999) out.push_back('+');
    append_padded(out, static_cast<std::uint64_t>(c.year), 4);
  }
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(sod % 60), 2);
  const std::uint32_t ns = t.nanos % static_cast<std::uint32_t>(kNanosPerSecond);
  if (ns != 0) {
    out.push_back('.');
    if (ns % 1'000'000 == 0)
      append_padded(out, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0)
      append_padded(out, ns / 1'000, 6);
    else
      append_padded(out, ns, 9);
  }
  out.push_back('Z');
  return out;
}

}  // namespace ostrel
