// The GUI's input queue without a window: which events each frame gets, and where the pointer
// and its buttons stand for it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <vector>

#include "platform/gui_input.h"

namespace ostrel::platform {
namespace {

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
SDL_Event button(bool down, int x, int y) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x;
  e.button.y = y;
  return e;
}
SDL_Event left_window() {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_LEAVE;
  return e;
}

struct Seen {
  bool pointer_valid;
  float x, y;
  bool left_down;
  bool operator==(const Seen&) const = default;
};

// What each frame sees, until the queue is empty.
std::vector<Seen> frames_of(GuiInputQueue& queue) {
  std::vector<Seen> seen;
  while (queue.pending()) {
    queue.feed_frame();
    const ImGuiIO& io = ImGui::GetIO();
    seen.push_back({ImGui::IsMousePosValid(&io.MousePos), io.MousePos.x, io.MousePos.y, io.MouseDown[0]});
  }
  return seen;
}

class GuiInputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ImGui::SetCurrentContext(context_); }
  void TearDown() override { ImGui::DestroyContext(context_); }
  ImGuiContext* context_ = ImGui::CreateContext();
};

// A pointer that jumps onto a control and clicks in one burst: the arrival, the press and the
// release each get a frame of their own, so the press lands where the pointer arrived and the
// frame of the press carries no movement.
TEST_F(GuiInputQueueTest, ABurstClickIsFedAsArrivalPressAndRelease) {
  GuiInputQueue queue;
  for (const SDL_Event& e :
       {motion(1000, 900), motion(20, 540), button(true, 20, 540), button(false, 20, 540)})
    queue.push(e);
  EXPECT_EQ(frames_of(queue),
            (std::vector<Seen>{{true, 20, 540, false}, {true, 20, 540, true}, {true, 20, 540, false}}));
}

// After the pointer left the window nothing is under it; a held button keeps its drag going.
TEST_F(GuiInputQueueTest, LeavingTheWindowTakesThePointerAwayUnlessAButtonIsHeld) {
  GuiInputQueue queue;
  for (const SDL_Event& e : {motion(30, 40), left_window()}) queue.push(e);
  EXPECT_EQ(frames_of(queue).back(), (Seen{false, -FLT_MAX, -FLT_MAX, false}));
  for (const SDL_Event& e : {motion(30, 40), button(true, 30, 40), left_window(), motion(-5, 40)})
    queue.push(e);
  EXPECT_EQ(frames_of(queue).back(), (Seen{true, -5, 40, true}));
}

}  // namespace
}  // namespace ostrel::platform
