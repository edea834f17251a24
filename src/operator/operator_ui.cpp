// The overlay's frame: the drawing order of its pieces, and the overlay object that start-up
// installs in the window loop.
#include "operator/operator_ui.h"

#include <imgui.h>

#include <chrono>

#include "operator/debug_overlays.h"

namespace ostrel::runtime {

namespace {

void request_repaint(app::OverlayFrameInput& in, std::optional<std::chrono::milliseconds> after) {
  if (after) in.request_repaint(std::chrono::duration<double>(*after).count());
}

}  // namespace

void OverlayGui::release_textures() {
  dashboard_qr = {};
  pairing_qr = {};
  loading_logo.release();
}

void operator_ui(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state) {
  gui.dt = ImGui::GetIO().DeltaTime;
  if (in.transition_active) in.request_repaint(0.016);
  const gui::ContentRect area = gui::content_rect(in);
  // 1-2: what covers the projection while the system waits: the loading screen over the surface
  // that will show the stream, then the strip of the tools being installed.
  const operator_window::ScreenRect content{area.left, area.top, area.right, area.bottom};
  const operator_window::LoadingFrameInputs loading =
      in.shared ? in.shared.with_read([&](const runtime::SharedState& s) {
        return operator_window::loading_frame_inputs(in, &s);
      })
                : operator_window::loading_frame_inputs(in, nullptr);
  if (in.device)
    request_repaint(in, operator_window::draw_loading_screen(*in.device, gui.loading_logo, loading, content,
                                                             in.pixels_per_point));
  request_repaint(in, operator_window::draw_tool_strip(gui.fonts, loading.tool_status, content));
  // 3-4: the navigation compass and window (F7), then the general debug panel (F2).
  if (state.nav_debug_visible) operator_window::draw_nav_debug_overlay(gui.fonts, in, content);
  if (state.debug_panel_visible) operator_window::draw_debug_panel(gui.fonts, in, content);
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
  void release_gui() override { gui_.release_textures(); }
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
