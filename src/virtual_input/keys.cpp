// Key names and their virtual-key codes, the checks of a key given by a client, and the
// resolution of a key into the code that goes into one keyboard record.
#include <fmt/format.h>
#include <array>

#include "util/text.h"
#include "util/utf8.h"
#include "virtual_input/virtual_input.h"

namespace ostrel::virtual_input {

namespace {

struct NamedKey {
  std::string_view name;
  std::uint16_t vk;
};

constexpr std::array<NamedKey, 48> kKeyNames{{
    {"ctrl", 0x11},      {"control", 0x11},     {"shift", 0x10},        {"alt", 0x12},    {"menu", 0x12},
    {"win", 0x5B},       {"meta", 0x5B},        {"super", 0x5B},        {"lwin", 0x5B},   {"rwin", 0x5C},
    {"enter", 0x0D},     {"return", 0x0D},      {"esc", 0x1B},          {"escape", 0x1B}, {"tab", 0x09},
    {"space", 0x20},     {"backspace", 0x08},   {"delete", 0x2E},       {"del", 0x2E},    {"insert", 0x2D},
    {"ins", 0x2D},       {"printscreen", 0x2C}, {"print_screen", 0x2C}, {"prtsc", 0x2C},  {"left", 0x25},
    {"arrowleft", 0x25}, {"right", 0x27},       {"arrowright", 0x27},   {"up", 0x26},     {"arrowup", 0x26},
    {"down", 0x28},      {"arrowdown", 0x28},   {"home", 0x24},         {"end", 0x23},    {"pageup", 0x21},
    {"pagedown", 0x22},  {"f1", 0x70},          {"f2", 0x71},           {"f3", 0x72},     {"f4", 0x73},
    {"f5", 0x74},        {"f6", 0x75},          {"f7", 0x76},           {"f8", 0x77},     {"f9", 0x78},
    {"f10", 0x79},       {"f11", 0x7A},         {"f12", 0x7B},
}};

// An unsigned 16-bit number: an optional '+', then at least one digit of the base.
std::optional<std::uint16_t> parse_u16(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else
      return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string unsupported(std::string_view name) { return fmt::format("unsupported key `{}`", name); }

}  // namespace

expected<std::uint16_t, std::string> parse_key_name(std::string_view name) {
  std::string t(trim_unicode(name));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& k : kKeyNames)
    if (k.name == t) return k.vk;
  if (t.size() == 1) {
    const char c = t.front();
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(0x41 + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(0x30 + (c - '0'));
    if (static_cast<unsigned char>(c) < 0x80)
      return unexpected(fmt::format(
          "unsupported key `{}`; use text input for printable characters or send vk/scancode", name));
  }
  std::string_view v = t;
  std::optional<std::uint16_t> code;
  if (v.starts_with("vk:")) {
    v.remove_prefix(3);
    code = v.starts_with("0x") ? parse_u16(v.substr(2), 16) : parse_u16(v, 10);
  } else if (v.starts_with("0x")) {
    code = parse_u16(v.substr(2), 16);
  } else if (v.starts_with("f")) {
    const auto n = parse_u16(v.substr(1), 10);
    if (n && *n >= 13 && *n <= 24) return static_cast<std::uint16_t>(0x6F + *n);
    return unexpected(unsupported(name));
  } else {
    return unexpected(unsupported(name));
  }
  if (!code) return unexpected(fmt::format("invalid virtual-key `{}`", name));
  if (*code < 1 || *code > 254) return unexpected(fmt::format("virtual-key `{}` must be 1..254", name));
  return *code;
}

expected<void, std::string> validate_key_name(std::string_view name) {
  const std::string_view t = trim_unicode(name);
  if (t.empty()) return unexpected(std::string("key name cannot be empty"));
  if (util::count_utf8_characters(t) > 64) return unexpected(std::string("key name is too long"));
  return {};
}

expected<void, std::string> validate_key_spec(const KeySpec& key) {
  if (const auto* n = std::get_if<KeyName>(&key.value)) return validate_key_name(n->name);
  const auto& code = std::get<KeyCode>(key.value);
  if (code.key) {
    if (auto ok = validate_key_name(*code.key); !ok) return ok;
  }
  if (code.vk && (*code.vk < 1 || *code.vk > 254))
    return unexpected(std::string("virtual-key code must be 1..254"));
  if (code.scancode && *code.scancode == 0) return unexpected(std::string("scan code cannot be zero"));
  if (!code.key && !code.vk && !code.scancode)
    return unexpected(std::string("key descriptor requires key, vk, or scancode"));
  return {};
}

expected<KeyEvent, std::string> resolve_key_spec(const KeySpec& key) {
  auto by_name = [](std::string_view name) -> expected<KeyEvent, std::string> {
    auto vk = parse_key_name(name);
    if (!vk) return unexpected(std::move(vk.error()));
    return KeyEvent{*vk, std::nullopt, false};
  };
  if (const auto* n = std::get_if<KeyName>(&key.value)) return by_name(n->name);
  const auto& code = std::get<KeyCode>(key.value);
  if (code.scancode) return KeyEvent{std::nullopt, *code.scancode, code.extended};
  if (code.vk) return KeyEvent{*code.vk, std::nullopt, false};
  if (code.key) return by_name(*code.key);
  return unexpected(std::string("key descriptor requires key, vk, or scancode"));
}

}  // namespace ostrel::virtual_input
