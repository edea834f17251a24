// The executor: limits, the input records of each action, and their delivery in one call.
#include <fmt/format.h>
#include <algorithm>

#include "util/utf8.h"
#include "virtual_input/virtual_input.h"

namespace ostrel::virtual_input {

namespace {

using platform::InputRecord;
namespace flag = platform;

// |v| without overflow, so the most negative value is too large as well.
std::int64_t magnitude(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return InputRecord{InputRecord::Type::Mouse, dx, dy, data, 0, 0, flags};
}

InputRecord keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return InputRecord{InputRecord::Type::Keyboard, 0, 0, 0, vk, scan, flags};
}

// Normalised 0..65535 over the virtual screen; positions outside land on its edge.
std::int32_t normalise(std::int32_t pos, std::int32_t origin, std::int32_t size) {
  if (size < 2) return 0;
  const std::int64_t span = static_cast<std::int64_t>(size) - 1;
  const std::int64_t offset = std::clamp<std::int64_t>(static_cast<std::int64_t>(pos) - origin, 0, span);
  return static_cast<std::int32_t>(std::min<std::int64_t>(offset * 65535 / span, 65535));
}

std::pair<std::uint32_t, std::uint32_t> button_flags(MouseButton b) {
  switch (b) {
    case MouseButton::Right:
      return {flag::kMouseRightDown, flag::kMouseRightUp};
    case MouseButton::Middle:
      return {flag::kMouseMiddleDown, flag::kMouseMiddleUp};
    case MouseButton::Left:
      break;
  }
  return {flag::kMouseLeftDown, flag::kMouseLeftUp};
}

InputRecord key_record(const KeyEvent& k, bool up) {
  std::uint32_t flags = up ? flag::kKeyUp : 0;
  if (k.scan) flags |= flag::kKeyScanCode;
  if (k.extended) flags |= flag::kKeyExtended;
  return keyboard(k.vk.value_or(0), k.scan.value_or(0), flags);
}

expected<KeyEvent, std::string> checked_key(const KeySpec& key) {
  if (auto ok = validate_key_spec(key); !ok) return unexpected(std::move(ok.error()));
  return resolve_key_spec(key);
}

// The UTF-16 units of valid UTF-8 text.
std::vector<std::uint16_t> utf16_units(std::string_view s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    // Valid text has no broken sequence; one would be sent as U+FFFD.
    const auto c = util::decode_utf8(s, i);
    char32_t cp = c ? c->code_point : 0xFFFD;
    i += c ? c->length : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

using Records = std::vector<InputRecord>;
using Built = expected<Records, std::string>;

Built build(const actions::MouseMove& m, platform::InputInjector& injector) {
  if (m.absolute && (!m.x || !m.y))
    return unexpected(std::string("absolute mouse moves require both x and y"));
  if (magnitude(m.dx) > kMaxMouseDelta || magnitude(m.dy) > kMaxMouseDelta)
    return unexpected(std::string("mouse delta is too large"));
  if (!m.absolute) return Records{mouse(m.dx, m.dy, 0, flag::kMouseMove)};
  const platform::VirtualScreen s = injector.virtual_screen();
  return Records{mouse(normalise(*m.x, s.left, s.width), normalise(*m.y, s.top, s.height), 0,
                       flag::kMouseMove | flag::kMouseVirtualDesk | flag::kMouseAbsolute)};
}

Built build(const actions::MouseButton& b, platform::InputInjector&) {
  const auto [down, up] = button_flags(b.button);
  return Records{mouse(0, 0, 0, b.state == ButtonState::Down ? down : up)};
}

Built build(const actions::MouseClick& c, platform::InputInjector&) {
  const auto [down, up] = button_flags(c.button);
  return Records{mouse(0, 0, 0, down), mouse(0, 0, 0, up)};
}

Built build(const actions::MouseScroll& s, platform::InputInjector&) {
  if (magnitude(s.delta_x) > kMaxScrollDelta || magnitude(s.delta_y) > kMaxScrollDelta)
    return unexpected(std::string("scroll delta is too large"));
  Records out;
  if (s.delta_y != 0) out.push_back(mouse(0, 0, s.delta_y, flag::kMouseWheel));
  if (s.delta_x != 0) out.push_back(mouse(0, 0, s.delta_x, flag::kMouseHWheel));
  return out;
}

Built build(const actions::Key& k, platform::InputInjector&) {
  auto key = checked_key(k.key);
  if (!key) return unexpected(std::move(key.error()));
  return Records{key_record(*key, k.state == KeyState::Up)};
}

Built build(const actions::KeyCombo& c, platform::InputInjector&) {
  if (c.keys.empty()) return unexpected(std::string("key combo cannot be empty"));
  if (c.keys.size() > kMaxComboKeys) return unexpected(std::string("key combo has too many keys"));
  for (const auto& key : c.keys)
    if (auto ok = validate_key_spec(key); !ok) return unexpected(std::move(ok.error()));
  std::vector<KeyEvent> resolved;
  for (const auto& key : c.keys) {
    auto k = resolve_key_spec(key);
    if (!k) return unexpected(std::move(k.error()));
    resolved.push_back(*k);
  }
  Records out;
  for (const auto& k : resolved) out.push_back(key_record(k, false));
  for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) out.push_back(key_record(*it, true));
  return out;
}

Built build(const actions::Text& t, platform::InputInjector&) {
  if (util::count_utf8_characters(t.text) > kMaxTextCharacters)
    return unexpected(std::string("text input is too long"));
  Records out;
  for (const std::uint16_t unit : utf16_units(t.text)) {
    out.push_back(keyboard(0, unit, flag::kKeyUnicode));
    out.push_back(keyboard(0, unit, flag::kKeyUnicode | flag::kKeyUp));
  }
  return out;
}

Built build(const actions::ReleaseAll&, platform::InputInjector&) {
  Records out;
  for (const std::uint16_t vk : {0x10, 0x11, 0x12, 0x5B, 0x5C}) out.push_back(keyboard(vk, 0, flag::kKeyUp));
  // A button left down by an earlier press would hold a drag on the desktop for good.
  for (const std::uint32_t up : {flag::kMouseLeftUp, flag::kMouseRightUp, flag::kMouseMiddleUp})
    out.push_back(mouse(0, 0, 0, up));
  return out;
}

}  // namespace

expected<std::vector<platform::InputRecord>, std::string> build_input_records(
    const VirtualInputAction& action, platform::InputInjector& injector) {
  return std::visit([&](const auto& a) { return build(a, injector); }, action.value);
}

std::string_view platform_name() { return platform::desktop_platform_name(); }

expected<InputActionResponse, std::string> execute_virtual_input(VirtualInputAction action,
                                                                 platform::InputInjector& injector) {
  auto records = build_input_records(action, injector);
  if (!records) return unexpected(std::move(records.error()));
  if (!records->empty()) {
    const std::size_t delivered = injector.send_input(*records);
    if (delivered < records->size())
      return unexpected(fmt::format("{} delivered {}/{} events", platform::input_send_call_name(), delivered,
                                    records->size()));
  }
  return InputActionResponse{true, std::string(platform_name()), "input delivered"};
}

}  // namespace ostrel::virtual_input
