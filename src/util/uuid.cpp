#include "util/uuid.h"

#include <openssl/rand.h>

#include <random>

#include "util/expected.h"

namespace ostrel {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `offset` is where `text` starts inside the original input, so that a bad character is
// reported at its position in what the caller gave (1-based, as the message says "at N").
std::string invalid_char(std::string_view text, std::size_t index, std::size_t offset) {
  unsigned char c = static_cast<unsigned char>(text[index]);
  std::string shown =
      (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : "\\u{" + std::to_string(c) + "}";
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         shown + "` at " + std::to_string(index + offset + 1);
}

expected<Uuid, std::string> parse_simple(std::string_view s, std::size_t offset) {
  Uuid u;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(s[i]);
    if (v < 0) return unexpected(invalid_char(s, i, offset));
    u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return u;
}

expected<Uuid, std::string> parse_hyphenated(std::string_view s, std::size_t offset) {
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  // Split into groups first so that group-count and group-length errors read naturally.
  std::size_t groups = 1;
  for (char c : s)
    if (c == '-') ++groups;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != '-' && hex_value(s[i]) < 0) return unexpected(invalid_char(s, i, offset));
  if (groups != 5) {
    if (groups == 1) {
      return unexpected("invalid length: expected length 32 for simple format, found " +
                        std::to_string(s.size()));
    }
    return unexpected("invalid group count: expected 5, found " + std::to_string(groups));
  }
  Uuid u;
  std::size_t pos = 0;
  std::size_t nibble = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = s.find('-', pos);
    if (end == std::string_view::npos) end = s.size();
    std::size_t len = end - pos;
    if (len != kGroupLen[g]) {
      return unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                        std::to_string(kGroupLen[g]) + ", found " + std::to_string(len));
    }
    for (std::size_t i = pos; i < end; ++i, ++nibble) {
      int v = hex_value(s[i]);
      u.bytes[nibble / 2] = static_cast<std::uint8_t>(u.bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    }
    pos = end + 1;
  }
  return u;
}

expected<Uuid, std::string> parse_any(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  if (s.starts_with(kUrnPrefix)) {
    s.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    return parse_hyphenated(s, offset);
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    return parse_hyphenated(s.substr(1, s.size() - 2), 1);
  }
  if (s.size() == 32) {
    bool all_hex = true;
    for (char c : s) all_hex = all_hex && hex_value(c) >= 0;
    if (all_hex) return parse_simple(s, 0);
  }
  return parse_hyphenated(s, 0);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  auto r = parse_any(text);
  if (!r) return std::nullopt;
  return *r;
}

std::string Uuid::parse_error(std::string_view text) {
  auto r = parse_any(text);
  return r ? std::string() : r.error();
}

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The OpenSSL pool failed to seed; the kernel source behind random_device is the same
    // cryptographic source it would have drawn from.
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace ostrel
