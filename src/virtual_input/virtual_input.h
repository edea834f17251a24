// Desktop input on behalf of a remote client: the input actions and their JSON readers, key
// names and their resolution into key events, the limits, the building of input records and
// the executor that hands one action's records to the desktop in one send call.
//
// Sections: actions, readers, keys, records and execution.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "platform/input_injection.h"
#include "util/expected.h"

namespace ostrel::virtual_input {

// ---- Actions ------------------------------------------------------------------------------------

enum class KeyState : std::uint8_t { Down, Up };
enum class ButtonState : std::uint8_t { Down, Up };
enum class MouseButton : std::uint8_t { Left, Right, Middle };

// A key given by name, or by virtual-key code, scan code or name in the object form.
struct KeyName {
  std::string name;
  bool operator==(const KeyName&) const = default;
};
struct KeyCode {
  std::optional<std::string> key;
  std::optional<std::uint16_t> vk;
  std::optional<std::uint16_t> scancode;
  bool extended = false;
  bool operator==(const KeyCode&) const = default;
};
struct KeySpec {
  using Name = KeyName;
  using Code = KeyCode;
  std::variant<Name, Code> value;
  bool operator==(const KeySpec&) const = default;
};

namespace actions {
struct MouseMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::optional<std::int32_t> x;  // virtual-desktop pixels, used with `absolute`
  std::optional<std::int32_t> y;
  bool absolute = false;
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  virtual_input::MouseButton button = virtual_input::MouseButton::Left;
  ButtonState state = ButtonState::Down;
  bool operator==(const MouseButton&) const = default;
};
struct MouseClick {
  virtual_input::MouseButton button = virtual_input::MouseButton::Left;
  bool operator==(const MouseClick&) const = default;
};
struct MouseScroll {
  std::int32_t delta_x = 0;  // wheel units, 120 a notch
  std::int32_t delta_y = 0;
  bool operator==(const MouseScroll&) const = default;
};
struct Key {
  KeySpec key;
  KeyState state = KeyState::Down;
  bool operator==(const Key&) const = default;
};
struct KeyCombo {
  std::vector<KeySpec> keys;  // pressed in this order, released in the reverse order
  bool operator==(const KeyCombo&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// Releases the modifier keys and the three mouse buttons.
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};
}  // namespace actions

struct VirtualInputAction {
  using MouseMove = actions::MouseMove;
  using MouseButton = actions::MouseButton;
  using MouseClick = actions::MouseClick;
  using MouseScroll = actions::MouseScroll;
  using Key = actions::Key;
  using KeyCombo = actions::KeyCombo;
  using Text = actions::Text;
  using ReleaseAll = actions::ReleaseAll;
  using Variant =
      std::variant<MouseMove, MouseButton, MouseClick, MouseScroll, Key, KeyCombo, Text, ReleaseAll>;
  Variant value;
  bool operator==(const VirtualInputAction&) const = default;
};

// ---- Readers ------------------------------------------------------------------------------------

// The message when a key is neither a name nor a well-formed key object.
inline constexpr std::string_view kKeySpecMismatch =
    "data did not match any variant of untagged enum KeySpec";

// One action from the JSON text of a request body, tagged by "action" (anywhere in the object)
// or positional (an array whose first element is the tag). The error is the reader's message.
[[nodiscard]] json::Result<VirtualInputAction> deserialize_virtual_input_action(std::string_view text);
// One key from a JSON text: a string, else a key object; anything else is kKeySpecMismatch.
[[nodiscard]] json::Result<KeySpec> deserialize_key_spec(std::string_view text);

// ---- Keys ---------------------------------------------------------------------------------------

// The resolved key of one keyboard record: exactly one of vk and scan is set; extended only
// with scan.
struct KeyEvent {
  std::optional<std::uint16_t> vk;
  std::optional<std::uint16_t> scan;
  bool extended = false;
  bool operator==(const KeyEvent&) const = default;
};

// The name's virtual-key code: the key-name table, one ASCII letter or digit, f13..f24,
// "vk:<n>", "vk:0x<h>", "0x<h>". Messages quote the name as given.
[[nodiscard]] expected<std::uint16_t, std::string> parse_key_name(std::string_view name);
// Not empty and at most 64 characters once trimmed; does not check that the name is known.
[[nodiscard]] expected<void, std::string> validate_key_name(std::string_view name);
[[nodiscard]] expected<void, std::string> validate_key_spec(const KeySpec& key);
// Scan code over virtual-key code over name. Callers validate first.
[[nodiscard]] expected<KeyEvent, std::string> resolve_key_spec(const KeySpec& key);

// ---- Records and execution -----------------------------------------------------------------------

inline constexpr std::int32_t kMaxMouseDelta = 20000;
inline constexpr std::int32_t kMaxScrollDelta = 10000;
inline constexpr std::size_t kMaxComboKeys = 12;
inline constexpr std::size_t kMaxTextCharacters = 1024;  // Unicode scalar values

// The action checked against the limits and turned into input records; the message of the
// first check that fails otherwise. The screen is read only for absolute moves.
[[nodiscard]] expected<std::vector<platform::InputRecord>, std::string> build_input_records(
    const VirtualInputAction& action, platform::InputInjector& injector);

// What a delivered action answers.
struct InputActionResponse {
  bool ok = true;
  std::string platform;
  std::string message = "input delivered";
};

// The name the success and status answers give this desktop ("linux" here).
std::string_view platform_name();

// Checks and builds the action, then delivers all its records with one send call. Refusals:
// a check's message, or "SendInput delivered {}/{} events" when the desktop took fewer records
// than were sent (what it took stays delivered). Nothing is sent for an action without records.
[[nodiscard]] expected<InputActionResponse, std::string> execute_virtual_input(
    VirtualInputAction action, platform::InputInjector& injector);

}  // namespace ostrel::virtual_input

template <>
struct ostrel::json::Describe<ostrel::virtual_input::VirtualInputAction::Variant> {
  static const Tagged<ostrel::virtual_input::VirtualInputAction::Variant>& tagged();
};
template <>
struct ostrel::json::Codec<ostrel::virtual_input::KeySpec> {
  static std::string_view expecting() { return "untagged enum KeySpec"; }
  static bool read(Reader& r, ostrel::virtual_input::KeySpec& out);
  static void write(Writer& w, const ostrel::virtual_input::KeySpec& v);
  static nlohmann::json to_value(const ostrel::virtual_input::KeySpec& v);
};
#define OSTREL_VIRTUAL_INPUT_ENUM_CODEC(E)      \
  template <>                                   \
  struct ostrel::json::Codec<E> {               \
    static std::string_view expecting();        \
    static bool read(Reader& r, E& out);        \
    static void write(Writer& w, const E& v);   \
    static nlohmann::json to_value(const E& v); \
  };
OSTREL_VIRTUAL_INPUT_ENUM_CODEC(ostrel::virtual_input::KeyState)
OSTREL_VIRTUAL_INPUT_ENUM_CODEC(ostrel::virtual_input::ButtonState)
OSTREL_VIRTUAL_INPUT_ENUM_CODEC(ostrel::virtual_input::MouseButton)
#undef OSTREL_VIRTUAL_INPUT_ENUM_CODEC
