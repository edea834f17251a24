// The action reader: JSON text to an action or the reader's exact message, in the object and
// positional forms, for every variant, unknown members, wrong types and the key forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "virtual_input/virtual_input.h"

namespace ostrel::virtual_input {
namespace {

using A = VirtualInputAction;

KeySpec name(std::string n) { return KeySpec{KeyName{std::move(n)}}; }

struct Readable {
  std::string text;
  VirtualInputAction action;
};

TEST(ActionReader, ReadsEveryVariantInBothForms) {
  const std::vector<Readable> cases = {
      {R"({"action":"mouse_move"})", A{A::MouseMove{}}},
      {R"({"action":"mouse_move","dx":5,"dy":-3,"x":null,"y":null})", A{A::MouseMove{5, -3, {}, {}, false}}},
      {R"({"dx":1,"absolute":true,"x":-1920,"y":7,"action":"mouse_move","turbo":1})",
       A{A::MouseMove{1, 0, -1920, 7, true}}},
      {R"(["mouse_move",5,-3])", A{A::MouseMove{5, -3, {}, {}, false}}},
      {R"({"action":"mouse_button","button":"right","state":"up"})",
       A{A::MouseButton{MouseButton::Right, ButtonState::Up}}},
      {R"(["mouse_button","middle","down"])", A{A::MouseButton{MouseButton::Middle, ButtonState::Down}}},
      {R"({"action":"mouse_click","button":{"left":null}})", A{A::MouseClick{MouseButton::Left}}},
      {R"({"action":"mouse_scroll"})", A{A::MouseScroll{0, 0}}},
      {R"(["mouse_scroll",0,120])", A{A::MouseScroll{0, 120}}},
      {R"({"action":"key","key":"enter","state":"down"})", A{A::Key{name("enter"), KeyState::Down}}},
      {R"(["key","a","up"])", A{A::Key{name("a"), KeyState::Up}}},
      {R"({"state":"down","key":{"vk":65,"scan_code":30,"extended":true,"other":[1]},"action":"key"})",
       A{A::Key{KeySpec{KeyCode{std::nullopt, 65, 30, true}}, KeyState::Down}}},
      {R"({"action":"key","key":{},"state":"down"})", A{A::Key{KeySpec{KeyCode{}}, KeyState::Down}}},
      {R"({"action":"key","key":{"vk":300,"key":null},"state":"down"})",
       A{A::Key{KeySpec{KeyCode{std::nullopt, 300, std::nullopt, false}}, KeyState::Down}}},
      {R"({"action":"key_combo","keys":["ctrl",{"key":"shift"},"t"]})",
       A{A::KeyCombo{{name("ctrl"), KeySpec{KeyCode{"shift", {}, {}, false}}, name("t")}}}},
      {R"({"action":"text","text":"hé 😀"})", A{A::Text{"hé 😀"}}},
      {R"({"action":"release_all","keys":[1],"x":true})", A{A::ReleaseAll{}}},
      {R"(["release_all",1,2,3])", A{A::ReleaseAll{}}},
  };
  for (const auto& c : cases) {
    auto read = deserialize_virtual_input_action(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.action) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string message;  // the reader's message without its position
};

TEST(ActionReader, RefusesWithTheReadersMessage) {
  const std::string key_spec(kKeySpecMismatch);
  const std::vector<Refused> cases = {
      {R"({})", "missing field `action`"},
      {R"([])", "missing field `action`"},
      {R"({"action":"key","action":"key"})", "duplicate field `action`"},
      {R"({"action":"Key"})",
       "unknown variant `Key`, expected one of `mouse_move`, `mouse_button`, `mouse_click`, `mouse_scroll`, "
       "`key`, `key_combo`, `text`, `release_all`"},
      {R"({"action":"mouse_click"})", "missing field `button`"},
      {R"({"action":"key"})", "missing field `key`"},
      {R"({"action":"key","key":"a"})", "missing field `state`"},
      {R"({"action":"key_combo"})", "missing field `keys`"},
      {R"({"action":"text"})", "missing field `text`"},
      {R"({"action":"mouse_move","dx":1,"dx":2})", "duplicate field `dx`"},
      {R"({"action":"mouse_button","button":"Left","state":"down"})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"action":"key","key":"a","state":"DOWN"})", "unknown variant `DOWN`, expected `down` or `up`"},
      {R"({"action":"mouse_click","button":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"action":"mouse_move","dx":null})", "invalid type: null, expected i32"},
      {R"({"action":"mouse_move","dx":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"action":"mouse_move","dx":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"action":"mouse_move","absolute":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"action":"key","key":{"scancode":1,"scan_code":2},"state":"up"})", key_spec},
      {R"({"action":"key","key":{"extended":null},"state":"up"})", key_spec},
      {R"({"action":"key","key":{"vk":70000},"state":"up"})", key_spec},
      {R"({"action":"key","key":{"vk":-1},"state":"up"})", key_spec},
      {R"({"action":"key","key":{"vk":1,"vk":2},"state":"up"})", key_spec},
      {R"({"action":"key","key":5,"state":"up"})", key_spec},
      {R"({"action":"key_combo","keys":["a",true]})", key_spec},
      {R"({"action":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"("mouse_move")",
       "invalid type: string \"mouse_move\", expected internally tagged enum VirtualInputAction"},
      {R"(["key"])", "invalid length 0, expected struct variant VirtualInputAction::Key with 2 elements"},
      {R"(["mouse_button","left"])",
       "invalid length 1, expected struct variant VirtualInputAction::MouseButton with 2 elements"},
      {R"(["mouse_click"])",
       "invalid length 0, expected struct variant VirtualInputAction::MouseClick with 1 element"},
      {R"(["key_combo"])",
       "invalid length 0, expected struct variant VirtualInputAction::KeyCombo with 1 element"},
      {R"(["text"])", "invalid length 0, expected struct variant VirtualInputAction::Text with 1 element"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["mouse_scroll",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_virtual_input_action(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(KeySpecReader, StringFirstThenObject) {
  EXPECT_EQ(*deserialize_key_spec(R"("")"), name(""));
  EXPECT_EQ(*deserialize_key_spec(R"({"scancode":0})"), (KeySpec{KeyCode{{}, {}, 0, false}}));
  EXPECT_EQ(deserialize_key_spec("[1]").error().message, kKeySpecMismatch);
  // Malformed text is still a syntax error, not a key mismatch.
  EXPECT_TRUE(deserialize_key_spec(R"({"vk":)").error().message.starts_with("EOF while parsing"));
}

}  // namespace
}  // namespace ostrel::virtual_input
