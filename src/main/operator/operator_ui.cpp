// The overlay's frame: the drawing order of its pieces, and the overlay object that start-up
// installs in the window loop.
#include "main/operator/operator_ui.h"

#include <imgui.h>

namespace ostrel::runtime {

void operator_ui(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state) {
  gui.dt = ImGui::GetIO().DeltaTime;
  if (in.transition_active) in.request_repaint(0.016);
  const gui::ContentRect area = gui::content_rect(in);
  // 1-4: the loading screen, the tool strip and the two debug overlays are drawn here, in this
  // order, by their own pieces.
  // 5: the menu panel with its hosted windows, or the pill.
  menu_panel_or_pill(gui, in, state);
  if (state.menu_visible) hosted_windows(gui, in, state, area);
  // 6-7: whatever the menu does (the loop draws the inline wizard right after the overlay).
  native_map_window(gui, in, state, area);
}

namespace {

class OperatorOverlayImpl final : public app::OperatorOverlay {
 public:
  void setup_gui() override {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 8.0f;
    style.FrameRounding = 4.0f;
    gui_.fonts = gui::load_operator_fonts(1.0f);
  }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    operator_ui(gui_, in, state);
  }

 private:
  OverlayGui gui_;
};

}  // namespace

std::shared_ptr<app::OperatorOverlay> make_operator_overlay() {
  return std::make_shared<OperatorOverlayImpl>();
}

}  // namespace ostrel::runtime
