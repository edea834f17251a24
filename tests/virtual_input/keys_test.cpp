// Key names, the checks of a key and its resolution, as tables of name -> code or message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "virtual_input/virtual_input.h"

namespace ostrel::virtual_input {
namespace {

struct NameCase {
  std::string name;
  std::uint16_t code = 0;  // 0: refused with `message`
  std::string message;
};

TEST(KeyNames, TableFormsAndMessagesQuotingTheRawName) {
  const std::vector<NameCase> cases = {
      {"Enter", 0x0D, ""},
      {"  ENTER\t", 0x0D, ""},
      {"ctrl", 0x11, ""},
      {"Control", 0x11, ""},
      {"super", 0x5B, ""},
      {"rwin", 0x5C, ""},
      {"print_screen", 0x2C, ""},
      {"ArrowLeft", 0x25, ""},
      {"PageDown", 0x22, ""},
      {"F5", 0x74, ""},
      {"f12", 0x7B, ""},
      {"F13", 0x7C, ""},
      {"f24", 0x87, ""},
      {"f", 0x46, ""},
      {"a", 0x41, ""},
      {"Z", 0x5A, ""},
      {"7", 0x37, ""},
      {"vk:13", 0x0D, ""},
      {"0x0d", 0x0D, ""},
      {"vk:0x0D", 0x0D, ""},
      {"VK:+65", 0x41, ""},
      {"0xfe", 0xFE, ""},
      {"f25", 0, "unsupported key `f25`"},
      {"f0", 0, "unsupported key `f0`"},
      {" Page Up ", 0, "unsupported key ` Page Up `"},
      {"13", 0, "unsupported key `13`"},
      {"é", 0, "unsupported key `é`"},
      {"!", 0, "unsupported key `!`; use text input for printable characters or send vk/scancode"},
      {"vk:0", 0, "virtual-key `vk:0` must be 1..254"},
      {"0xff", 0, "virtual-key `0xff` must be 1..254"},
      {"vk:", 0, "invalid virtual-key `vk:`"},
      {"0x", 0, "invalid virtual-key `0x`"},
      {"0xzz", 0, "invalid virtual-key `0xzz`"},
      {"vk:-1", 0, "invalid virtual-key `vk:-1`"},
      {"vk:70000", 0, "invalid virtual-key `vk:70000`"},
  };
  for (const auto& c : cases) {
    auto code = parse_key_name(c.name);
    if (c.code != 0) {
      ASSERT_TRUE(code.has_value()) << c.name << ": " << code.error();
      EXPECT_EQ(*code, c.code) << c.name;
    } else {
      ASSERT_FALSE(code.has_value()) << c.name;
      EXPECT_EQ(code.error(), c.message) << c.name;
    }
  }
}

TEST(KeyNames, LengthCountsCharactersAfterTrimming) {
  EXPECT_TRUE(validate_key_name(std::string(64, 'x')).has_value());
  EXPECT_TRUE(validate_key_name("\u3000 " + std::string(64, 'x') + "\n").has_value());
  EXPECT_EQ(validate_key_name(std::string(65, 'x')).error(), "key name is too long");
  // 64 two-byte characters are 64 characters, not 128.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_TRUE(validate_key_name(wide).has_value());
  EXPECT_EQ(validate_key_name(" \t\u00A0").error(), "key name cannot be empty");
}

TEST(KeySpecs, ValidationOrderAndResolution) {
  using C = KeyCode;
  struct Case {
    KeySpec key;
    std::string refusal;  // empty: valid
    KeyEvent event;
  };
  const std::vector<Case> cases = {
      {KeySpec{KeyName{"shift"}}, "", KeyEvent{0x10, {}, false}},
      {KeySpec{KeyName{""}}, "key name cannot be empty", {}},
      {KeySpec{C{"no such key", 65, {}, false}}, "", KeyEvent{0x41, {}, false}},
      {KeySpec{C{std::string(65, 'k'), 65, {}, false}}, "key name is too long", {}},
      {KeySpec{C{{}, 0, 0x1D, false}}, "virtual-key code must be 1..254", {}},
      {KeySpec{C{{}, 255, {}, false}}, "virtual-key code must be 1..254", {}},
      {KeySpec{C{{}, {}, 0, false}}, "scan code cannot be zero", {}},
      {KeySpec{C{{}, {}, {}, true}}, "key descriptor requires key, vk, or scancode", {}},
      {KeySpec{C{{}, {}, 0x1D, true}}, "", KeyEvent{{}, 0x1D, true}},
      {KeySpec{C{"a", 66, 0x30, false}}, "", KeyEvent{{}, 0x30, false}},
      {KeySpec{C{"a", 66, {}, true}}, "", KeyEvent{0x42, {}, false}},
      {KeySpec{C{"tab", {}, {}, true}}, "", KeyEvent{0x09, {}, false}},
  };
  for (const auto& c : cases) {
    auto ok = validate_key_spec(c.key);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(ok.has_value()) << ok.error();
    auto event = resolve_key_spec(c.key);
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(*event, c.event);
  }
  // A valid name that names no key passes validation and fails resolution.
  EXPECT_TRUE(validate_key_spec(KeySpec{KeyName{"Page Up"}}).has_value());
  EXPECT_EQ(resolve_key_spec(KeySpec{KeyName{"Page Up"}}).error(), "unsupported key `Page Up`");
}

}  // namespace
}  // namespace ostrel::virtual_input
