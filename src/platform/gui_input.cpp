#include "platform/gui_input.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cfloat>

namespace ostrel::platform {

namespace {

// A change the GUI must see in a frame of its own: a button or a key going down or up.
bool is_transition(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return true;
    default:
      return false;
  }
}

int button_index(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

void GuiInputQueue::push(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_MULTIGESTURE:
      events_.push_back(e);
      return;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_LEAVE:
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          events_.push_back(e);
          return;
        default:
          return;
      }
    default:
      return;  // touches reach the GUI as the pointer events SDL makes of them
  }
}

void GuiInputQueue::feed_frame() {
  bool fed = false;
  zoom_factor_ = 1.0f;
  while (!events_.empty()) {
    const SDL_Event e = events_.front();
    // A transition waits for a frame of its own: the frame before it shows the pointer where
    // it arrived, so that a press acts on the control under it and only later motion drags.
    if (is_transition(e) && fed) break;
    events_.pop_front();
    fed = true;
    switch (e.type) {
      case SDL_MOUSEMOTION:
        pointer_seen_ = pointer_inside_ = true;
        x_ = static_cast<float>(e.motion.x);
        y_ = static_cast<float>(e.motion.y);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        pointer_seen_ = pointer_inside_ = true;
        x_ = static_cast<float>(e.button.x);
        y_ = static_cast<float>(e.button.y);
        if (const int b = button_index(e.button.button); b >= 0)
          down_[static_cast<std::size_t>(b)] = e.type == SDL_MOUSEBUTTONDOWN;
        break;
      case SDL_MULTIGESTURE:
        // dDist is the change of the fingers' distance in units of the touch surface's size;
        // fingers moving apart by a quarter of the surface make a factor of about 2.
        if (e.mgesture.numFingers == 2) zoom_factor_ *= std::max(0.05f, 1.0f + e.mgesture.dDist * 4.0f);
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          // A held button keeps its drag going outside the window; otherwise nothing is under
          // the pointer any more.
          if (std::none_of(down_.begin(), down_.end(), [](bool d) { return d; })) {
            pointer_seen_ = true;
            pointer_inside_ = false;
          }
        } else {
          ImGui_ImplSDL2_ProcessEvent(&e);  // the focus change
        }
        break;
      default:
        ImGui_ImplSDL2_ProcessEvent(&e);  // keys, text and the wheel
        break;
    }
    if (is_transition(e)) break;
  }
  // Until an event has said where the pointer is, the back end's reading stands.
  if (!pointer_seen_) return;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pointer_inside_ ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (std::size_t b = 0; b < down_.size(); ++b) io.MouseDown[b] = down_[b];
}

}  // namespace ostrel::platform
