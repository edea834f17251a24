// The executor over the recording injector: the limits and their messages, the records of each
// action, one send call per action, and the short-delivery refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "virtual_input/virtual_input.h"

namespace ostrel::virtual_input {
namespace {

using A = VirtualInputAction;
using platform::InputRecord;
using platform::RecordingInputInjector;

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return {InputRecord::Type::Mouse, dx, dy, data, 0, 0, flags};
}
InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return {InputRecord::Type::Keyboard, 0, 0, 0, vk, scan, flags};
}
KeySpec named(std::string n) { return KeySpec{KeyName{std::move(n)}}; }

std::vector<InputRecord> records_of(const A& action, RecordingInputInjector& injector) {
  auto r = build_input_records(action, injector);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::vector<InputRecord>{};
}

TEST(Executor, LimitsRefuseBeforeAnythingIsSent) {
  struct Case {
    A action;
    std::string message;
  };
  std::vector<KeySpec> thirteen(13, named("a"));
  const std::vector<Case> cases = {
      {A{A::MouseMove{20001, 0, {}, {}, false}}, "mouse delta is too large"},
      {A{A::MouseMove{0, INT32_MIN, {}, {}, false}}, "mouse delta is too large"},
      {A{A::MouseMove{30000, 0, 5, 5, true}}, "mouse delta is too large"},
      {A{A::MouseMove{0, 0, 5, {}, true}}, "absolute mouse moves require both x and y"},
      {A{A::MouseScroll{10001, 0}}, "scroll delta is too large"},
      {A{A::MouseScroll{0, INT32_MIN}}, "scroll delta is too large"},
      {A{A::KeyCombo{{}}}, "key combo cannot be empty"},
      {A{A::KeyCombo{thirteen}}, "key combo has too many keys"},
      {A{A::KeyCombo{{named("ctrl"), named("nope"), KeySpec{KeyCode{{}, 0, {}, false}}}}},
       "virtual-key code must be 1..254"},
      {A{A::KeyCombo{{named("ctrl"), named("nope")}}}, "unsupported key `nope`"},
      {A{A::Key{named("   "), KeyState::Down}}, "key name cannot be empty"},
      {A{A::Text{std::string(1025, 'a')}}, "text input is too long"},
  };
  for (const auto& c : cases) {
    RecordingInputInjector injector;
    auto result = execute_virtual_input(c.action, injector);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(injector.calls().empty());
  }
}

TEST(Executor, RecordsOfEachAction) {
  RecordingInputInjector injector;
  EXPECT_EQ(records_of(A{A::MouseMove{20000, -20000, {}, {}, false}}, injector),
            (std::vector{mouse(20000, -20000, 0, 0x0001)}));
  EXPECT_EQ(records_of(A{A::MouseButton{MouseButton::Middle, ButtonState::Up}}, injector),
            (std::vector{mouse(0, 0, 0, 0x0040)}));
  EXPECT_EQ(records_of(A{A::MouseClick{MouseButton::Right}}, injector),
            (std::vector{mouse(0, 0, 0, 0x0008), mouse(0, 0, 0, 0x0010)}));
  EXPECT_EQ(records_of(A{A::MouseScroll{-240, 120}}, injector),
            (std::vector{mouse(0, 0, 120, 0x0800), mouse(0, 0, -240, 0x1000)}));
  EXPECT_EQ(records_of(A{A::MouseScroll{120, 0}}, injector), (std::vector{mouse(0, 0, 120, 0x1000)}));
  EXPECT_EQ(records_of(A{A::Key{KeySpec{KeyCode{{}, {}, 0x1D, true}}, KeyState::Up}}, injector),
            (std::vector{key(0, 0x1D, 0xB)}));
  EXPECT_EQ(records_of(A{A::KeyCombo{{named("ctrl"), named("shift"), named("t")}}}, injector),
            (std::vector{key(0x11, 0, 0), key(0x10, 0, 0), key(0x54, 0, 0), key(0x54, 0, 2), key(0x10, 0, 2),
                         key(0x11, 0, 2)}));
  EXPECT_EQ(records_of(A{A::Text{"a😀"}}, injector),
            (std::vector{key(0, 'a', 4), key(0, 'a', 6), key(0, 0xD83D, 4), key(0, 0xD83D, 6),
                         key(0, 0xDE00, 4), key(0, 0xDE00, 6)}));
  EXPECT_EQ(records_of(A{A::ReleaseAll{}}, injector),
            (std::vector{key(0x10, 0, 2), key(0x11, 0, 2), key(0x12, 0, 2), key(0x5B, 0, 2), key(0x5C, 0, 2),
                         mouse(0, 0, 0, 0x4), mouse(0, 0, 0, 0x10), mouse(0, 0, 0, 0x40)}));
  EXPECT_EQ(injector.screen_reads(), 0u);  // only absolute moves read the screen

  std::vector<KeySpec> twelve(12, named("a"));
  EXPECT_EQ(records_of(A{A::KeyCombo{twelve}}, injector).size(), 24u);
  std::string astral;
  for (int i = 0; i < 1024; ++i) astral += "😀";
  EXPECT_EQ(records_of(A{A::Text{astral}}, injector).size(), 4096u);
}

TEST(Executor, AbsoluteMovesNormaliseOverTheVirtualScreen) {
  RecordingInputInjector injector({-1920, 0, 3840, 1080});
  struct Case {
    std::int32_t x, y, nx, ny;
  };
  const std::vector<Case> cases = {
      {-1920, 0, 0, 0},       {1919, 1079, 65535, 65535},       {5000, -50, 65535, 0},
      {0, 540, 32776, 32797}, {INT32_MIN, INT32_MAX, 0, 65535},
  };
  for (const auto& c : cases)
    EXPECT_EQ(records_of(A{A::MouseMove{0, 0, c.x, c.y, true}}, injector),
              (std::vector{mouse(c.nx, c.ny, 0, 0xC001)}))
        << c.x << "," << c.y;
  EXPECT_EQ(injector.screen_reads(), cases.size());
  RecordingInputInjector tiny({0, 0, 1, 1});
  EXPECT_EQ(records_of(A{A::MouseMove{0, 0, 50, 50, true}}, tiny), (std::vector{mouse(0, 0, 0, 0xC001)}));
}

TEST(Executor, OneSendPerActionAndShortDeliveryRefused) {
  RecordingInputInjector injector;
  auto ok = execute_virtual_input(A{A::KeyCombo{{named("ctrl"), named("c")}}}, injector);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->platform, platform_name());
  EXPECT_EQ(ok->message, "input delivered");
  ASSERT_EQ(injector.calls().size(), 1u);
  EXPECT_EQ(injector.calls()[0].size(), 4u);

  // Nothing to send: success without a call.
  EXPECT_TRUE(execute_virtual_input(A{A::MouseScroll{0, 0}}, injector).has_value());
  EXPECT_TRUE(execute_virtual_input(A{A::Text{""}}, injector).has_value());
  EXPECT_EQ(injector.calls().size(), 1u);

  injector.limit_delivery(0);
  auto refused = execute_virtual_input(A{A::MouseClick{MouseButton::Left}}, injector);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(platform::input_send_call_name()) + " delivered 0/2 events");
}

}  // namespace
}  // namespace ostrel::virtual_input
