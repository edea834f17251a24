// Input for the Dear ImGui frames of a window, one step at a time. ImGui 1.86 has no input
// queue: it reads the pointer and its buttons as they stand when a frame begins, so a press and
// its release that arrive in one burst of events (a quick click, a tap on a touch screen, a
// click sent by a tool) meet in one frame and the control never sees the press, and a pointer
// that jumps onto a control is pressed in the very frame it arrives. This queue keeps the
// window's events and feeds each frame up to one button or key transition, alone in its frame,
// with the pointer where the events before it put it. Thread of the window only.
#pragma once
#include <SDL.h>

#include <array>
#include <deque>

namespace ostrel::platform {

class GuiInputQueue {
 public:
  // Keeps an event of the window for the GUI's next frames (others are ignored).
  void push(const SDL_Event& event);
  // Events not yet fed: the window owes the GUI more frames.
  bool pending() const { return !events_.empty(); }
  // Feeds the next frame's share of the events into the current ImGui context. Call after the
  // SDL back end's new-frame step (whose pointer and buttons it replaces) and before
  // ImGui::NewFrame. A pointer that left the window has no position, so nothing stays hovered.
  void feed_frame();
  // The two-finger pinch of the events fed to this frame, as a factor of the fingers' distance
  // (1: no pinch; above 1 they moved apart).
  float zoom_factor() const { return zoom_factor_; }

 private:
  std::deque<SDL_Event> events_;
  bool pointer_seen_ = false;    // an event has said where the pointer is (or that it left)
  bool pointer_inside_ = false;  // the pointer is over the window, at (x_, y_)
  float x_ = 0.0f, y_ = 0.0f;    // window points
  std::array<bool, 3> down_{};   // left, right, middle
  float zoom_factor_ = 1.0f;
};

}  // namespace ostrel::platform
