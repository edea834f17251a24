// The JSON forms of the input actions: the tagged action, the key given by name or by object,
// and the three small enums, with the reader's own wording for every refusal.
#include <array>
#include <utility>

#include "virtual_input/virtual_input.h"

namespace ostrel::json {

namespace vi = ostrel::virtual_input;

// ---- Enums --------------------------------------------------------------------------------------

namespace {

template <class E, std::size_t N>
bool read_named(Reader& r, E& out, const std::array<std::string_view, N>& names) {
  const Reader::Next next = r.next();
  // A name, or the map form {"name": null}; any other value is the wrong type.
  if (next != Reader::Next::String && next != Reader::Next::Object) return r.invalid_type("string or map");
  std::size_t index = 0;
  if (!read_enum_name(r, names, index)) return false;
  out = static_cast<E>(index);
  return true;
}

constexpr std::array<std::string_view, 2> kStateNames = {"down", "up"};
constexpr std::array<std::string_view, 3> kButtonNames = {"left", "right", "middle"};

}  // namespace

#define OSTREL_ENUM_CODEC(E, NAMES)                                                             \
  std::string_view Codec<E>::expecting() { return "string or map"; }                            \
  bool Codec<E>::read(Reader& r, E& out) { return read_named(r, out, NAMES); }                  \
  void Codec<E>::write(Writer& w, const E& v) { w.string(NAMES[static_cast<std::size_t>(v)]); } \
  nlohmann::json Codec<E>::to_value(const E& v) { return std::string(NAMES[static_cast<std::size_t>(v)]); }
OSTREL_ENUM_CODEC(vi::KeyState, kStateNames)
OSTREL_ENUM_CODEC(vi::ButtonState, kStateNames)
OSTREL_ENUM_CODEC(vi::MouseButton, kButtonNames)
#undef OSTREL_ENUM_CODEC

// ---- KeySpec ------------------------------------------------------------------------------------

namespace {

// A member value of the key object: an unsigned 16-bit integer or null.
bool read_u16_member(const nlohmann::json& v, std::optional<std::uint16_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFF) return false;
  out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
  return true;
}

// The object form, from its members in the order given; false when it does not fit.
bool key_code_from_members(const std::vector<std::pair<std::string, nlohmann::json>>& members,
                           vi::KeyCode& out) {
  bool seen_key = false, seen_vk = false, seen_scan = false, seen_extended = false;
  for (const auto& [name, value] : members) {
    if (name == "key") {
      if (std::exchange(seen_key, true)) return false;
      if (value.is_null())
        out.key.reset();
      else if (value.is_string())
        out.key = value.get<std::string>();
      else
        return false;
    } else if (name == "vk") {
      if (std::exchange(seen_vk, true) || !read_u16_member(value, out.vk)) return false;
    } else if (name == "scancode" || name == "scan_code") {
      if (std::exchange(seen_scan, true) || !read_u16_member(value, out.scancode)) return false;
    } else if (name == "extended") {
      if (std::exchange(seen_extended, true) || !value.is_boolean()) return false;
      out.extended = value.get<bool>();
    }
  }
  return true;
}

}  // namespace

bool Codec<vi::KeySpec>::read(Reader& r, vi::KeySpec& out) {
  const Reader::Next next = r.next();
  if (next == Reader::Next::String) {
    std::string name;
    if (!r.read_string(name)) return false;
    out.value = vi::KeyName{std::move(name)};
    return true;
  }
  if (next != Reader::Next::Object) {
    // Malformed text stays a syntax error; a well-formed value of another kind fits neither form.
    if (!r.skip_value()) return false;
    return r.fail_here(std::string(vi::kKeySpecMismatch));
  }
  if (!r.begin_object("untagged enum KeySpec")) return false;
  std::vector<std::pair<std::string, nlohmann::json>> members;  // repeats kept, to be refused
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(has, key)) return false;
    if (!has) break;
    std::string name(key);
    if (!r.colon()) return false;
    nlohmann::json value;
    if (!read_value(r, value)) return false;
    members.emplace_back(std::move(name), std::move(value));
  }
  if (!r.end_object()) return false;
  vi::KeyCode code;
  if (!key_code_from_members(members, code)) return r.fail_here(std::string(vi::kKeySpecMismatch));
  out.value = std::move(code);
  return true;
}

void Codec<vi::KeySpec>::write(Writer& w, const vi::KeySpec& v) { w.value(to_value(v)); }

nlohmann::json Codec<vi::KeySpec>::to_value(const vi::KeySpec& v) {
  if (const auto* name = std::get_if<vi::KeyName>(&v.value)) return name->name;
  const auto& code = std::get<vi::KeyCode>(v.value);
  nlohmann::json j = nlohmann::json::object();
  j["key"] = code.key ? nlohmann::json(*code.key) : nlohmann::json(nullptr);
  j["vk"] = code.vk ? nlohmann::json(*code.vk) : nlohmann::json(nullptr);
  j["scancode"] = code.scancode ? nlohmann::json(*code.scancode) : nlohmann::json(nullptr);
  j["extended"] = code.extended;
  return j;
}

// ---- The tagged action ----------------------------------------------------------------------------

namespace a = ostrel::virtual_input::actions;

template <>
struct Describe<a::MouseMove> {
  static const Record<a::MouseMove>& record() {
    static const auto r = make_record<a::MouseMove>(
        "MouseMove", {field<&a::MouseMove::dx>("dx", defaulted), field<&a::MouseMove::dy>("dy", defaulted),
                      field<&a::MouseMove::x>("x", defaulted), field<&a::MouseMove::y>("y", defaulted),
                      field<&a::MouseMove::absolute>("absolute", defaulted)});
    return r;
  }
};
template <>
struct Describe<a::MouseButton> {
  static const Record<a::MouseButton>& record() {
    static const auto r = make_record<a::MouseButton>(
        "MouseButton", {field<&a::MouseButton::button>("button"), field<&a::MouseButton::state>("state")});
    return r;
  }
};
template <>
struct Describe<a::MouseClick> {
  static const Record<a::MouseClick>& record() {
    static const auto r = make_record<a::MouseClick>("MouseClick", {field<&a::MouseClick::button>("button")});
    return r;
  }
};
template <>
struct Describe<a::MouseScroll> {
  static const Record<a::MouseScroll>& record() {
    static const auto r =
        make_record<a::MouseScroll>("MouseScroll", {field<&a::MouseScroll::delta_x>("delta_x", defaulted),
                                                    field<&a::MouseScroll::delta_y>("delta_y", defaulted)});
    return r;
  }
};
template <>
struct Describe<a::Key> {
  static const Record<a::Key>& record() {
    static const auto r =
        make_record<a::Key>("Key", {field<&a::Key::key>("key"), field<&a::Key::state>("state")});
    return r;
  }
};
template <>
struct Describe<a::KeyCombo> {
  static const Record<a::KeyCombo>& record() {
    static const auto r = make_record<a::KeyCombo>("KeyCombo", {field<&a::KeyCombo::keys>("keys")});
    return r;
  }
};
template <>
struct Describe<a::Text> {
  static const Record<a::Text>& record() {
    static const auto r = make_record<a::Text>("Text", {field<&a::Text::text>("text")});
    return r;
  }
};
template <>
struct Describe<a::ReleaseAll> {
  static const Record<a::ReleaseAll>& record() {
    static const auto r = make_record<a::ReleaseAll>("ReleaseAll", {});
    return r;
  }
};

const Tagged<vi::VirtualInputAction::Variant>& Describe<vi::VirtualInputAction::Variant>::tagged() {
  using V = vi::VirtualInputAction::Variant;
  static const auto t = make_tagged<V>(
      "VirtualInputAction", "action",
      {variant<V, a::MouseMove>({"mouse_move"}), variant<V, a::MouseButton>({"mouse_button"}),
       variant<V, a::MouseClick>({"mouse_click"}), variant<V, a::MouseScroll>({"mouse_scroll"}),
       variant<V, a::Key>({"key"}), variant<V, a::KeyCombo>({"key_combo"}), variant<V, a::Text>({"text"}),
       variant<V, a::ReleaseAll>({"release_all"})});
  return t;
}

}  // namespace ostrel::json

namespace ostrel::virtual_input {

json::Result<VirtualInputAction> deserialize_virtual_input_action(std::string_view text) {
  auto v = json::from_str<VirtualInputAction::Variant>(text);
  if (!v) return unexpected(std::move(v.error()));
  return VirtualInputAction{std::move(*v)};
}

json::Result<KeySpec> deserialize_key_spec(std::string_view text) { return json::from_str<KeySpec>(text); }

}  // namespace ostrel::virtual_input
