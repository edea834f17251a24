// The GUI's layers: a foreground area (the debug overlays, the menu panel) stays over an ordinary
// window even after that window was clicked to the front; a background area stays behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "operator/gui_kit.h"

namespace ostrel::runtime::operator_window {
namespace {

class LayeredGui : public ::testing::Test {
 protected:
  LayeredGui() : ctx_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800.0f, 600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~LayeredGui() override { ImGui::DestroyContext(ctx_); }

  // One frame: the ordinary window (brought to the front when `focus_window`), then an area on
  // each layer over the same spot.
  void frame(bool focus_window) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(300.0f, 300.0f));
    if (focus_window) ImGui::SetNextWindowFocus();
    ImGui::Begin("Map");
    ImGui::End();
    for (const auto& [id, layer] :
         {std::pair{"fg", gui::Layer::Foreground}, std::pair{"bg", gui::Layer::Background}}) {
      gui::begin_area(id, ImVec2(50.0f, 50.0f), layer, nullptr);
      ImGui::Dummy(ImVec2(40.0f, 40.0f));
      gui::end_area(nullptr);
    }
    ImGui::Render();
  }

  // Back to front, as the windows are drawn.
  int depth(const char* name) const {
    const auto& windows = GImGui->Windows;
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [&](const ImGuiWindow* w) { return std::string(w->Name) == name; });
    return it == windows.end() ? -1 : static_cast<int>(it - windows.begin());
  }

  ImGuiContext* ctx_;
};

TEST_F(LayeredGui, ForegroundStaysOverAClickedWindowAndBackgroundBehindIt) {
  frame(false);
  for (int i = 0; i < 3; ++i) {
    frame(true);  // the window raised as by a click
    frame(false);
    EXPECT_GT(depth("fg"), depth("Map")) << "frame pair " << i;
    EXPECT_LT(depth("bg"), depth("Map")) << "frame pair " << i;
  }
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
