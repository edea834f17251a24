// What the operator window asks of its GUI toolkit, on Dear ImGui 1.86:
//   - fixed and corner-anchored areas on ordered layers: `begin_area` (a borderless ImGui window
//     at a pinned position and pivot; the background layer never comes to the front, the
//     foreground layer is raised above the ordinary windows each frame, and the topmost layer
//     above every other window);
//   - windows with title, identity, default position and size, minimum size, resizing,
//     collapsing and close button: plain ImGui::Begin with SetNextWindow* (callers);
//   - frames with fill, stroke, corner radius, inner margin and drop shadow: `PanelStyle` with
//     `push_panel_style` / `draw_shadow` (ImGui has no shadows: layered rounded rectangles on the
//     background draw list);
//   - painters (rectangles, circles, lines, paths, text): ImDrawList;
//   - a boolean animation over time: `BoolAnimations`;
//   - repaint requests after a delay: `OverlayFrameInput::request_repaint`, which the window
//     loop turns into its next wake-up;
//   - pointer, keyboard-focus state and pixels per point: ImGuiIO; safe-area insets: the frame
//     input (zero on desktop windows);
//   - fonts: the DejaVu faces at the sizes the panels use, baked once (`load_operator_fonts`).
// Main thread only.
#pragma once
#include <imgui.h>

#include <array>
#include <map>
#include <optional>
#include <string>

#include "app/operator_overlay.h"

namespace ostrel::runtime::gui {

// ---- Palette (RGBA, alpha not premultiplied) -----------------------------------------------------

inline constexpr ImU32 kDeepTeal = IM_COL32(8, 35, 50, 255);
inline constexpr ImU32 kPanelTeal = IM_COL32(8, 32, 48, 255);
inline constexpr ImU32 kAccent = IM_COL32(200, 212, 0, 255);
inline constexpr ImU32 kDark = IM_COL32(19, 20, 29, 255);
inline constexpr ImU32 kLightGrey = IM_COL32(210, 210, 210, 255);
inline constexpr ImU32 kTrackGrey = IM_COL32(74, 74, 74, 255);
inline constexpr ImU32 kLightText = IM_COL32(235, 242, 220, 255);
inline constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 kLiveRed = IM_COL32(255, 0, 0, 255);

// The colour with another alpha (0..255).
ImU32 with_alpha(ImU32 colour, int alpha);

// ---- Content rectangle --------------------------------------------------------------------------

// The window rectangle less the safe-area insets, each edge rounded to the nearest 1/32 point.
struct ContentRect {
  float left = 0.0f;
  float right = 0.0f;
  float top = 0.0f;
  float bottom = 0.0f;
  float cx() const { return (left + right) * 0.5f; }
};
ContentRect content_rect(const app::OverlayFrameInput& in);

// ---- Fonts ----------------------------------------------------------------------------------------

enum class FontRole { Body, Small, Title, Strong };  // 14, 11, 13 regular; 14 bold

// The baked fonts; ImGui's built-in font stands in for a face that could not be loaded.
struct OperatorFonts {
  ImFont* body = nullptr;
  ImFont* small = nullptr;
  ImFont* title = nullptr;
  ImFont* strong = nullptr;
  ImFont* get(FontRole role) const;
};
// Adds the faces to the current context's atlas (once, before the first frame), with glyphs for
// Latin text, punctuation, arrows and geometric shapes; logs a WARN for a missing face.
OperatorFonts load_operator_fonts(float pixels_per_point);

// ---- Areas and frames ------------------------------------------------------------------------------

enum class Layer { Background, Foreground, Topmost };

struct PanelStyle {
  ImU32 fill = kDeepTeal;
  float inner_margin = 12.0f;
  ImVec2 shadow_offset{0.0f, 8.0f};
  float shadow_blur = 16.0f;
  float shadow_spread = 0.0f;
  ImU32 shadow = IM_COL32(0, 0, 0, 150);
};
inline const PanelStyle kMenuPanelStyle{};
inline const PanelStyle kLinkWindowStyle{kPanelTeal, 16.0f, {0.0f, 10.0f},
                                         22.0f,      0.0f,  IM_COL32(0, 0, 0, 180)};
inline const PanelStyle kResultsWindowStyle{};
inline const PanelStyle kMapWindowStyle{kDeepTeal, 12.0f, {-8.0f, 8.0f}, 24.0f, 0.0f, IM_COL32(0, 0, 0, 170)};

// Pushes the style values of a framed panel (fill, margin, the theme's stroke and rounding);
// pop with `pop_panel_style`.
void push_panel_style(const PanelStyle& style);
void pop_panel_style();
// Paints the panel's drop shadow under every window (background draw list).
void draw_shadow(const PanelStyle& style, ImVec2 min, ImVec2 max);

// A fixed area: a borderless window at `pos` (the pivot picks the corner it is anchored by) that
// takes pointer input and that neither the toolkit nor the operator moves. With a style it is
// framed (and shadowed at `end_area`); without one it has no background or padding. Always pair
// with `end_area`, which returns the area's rectangle in points.
void begin_area(const char* id, ImVec2 pos, Layer layer, const PanelStyle* style,
                ImVec2 pivot = {0.0f, 0.0f});
app::PointBox end_area(const PanelStyle* style);
// Call before `end_area`: true when this frame laid out content of another size than the area
// was sized for. An area sizes itself from the content of the frame before, so it is drawn cut
// off (or too large) until a next frame comes; a caller whose content can change without input
// asks for that frame.
bool area_outgrown();

// How the GUI's OpenGL back end names a texture of the GPU layer in its draw commands.
ImTextureID texture_id(const gpu::Texture& texture);

// The rectangle of the current window (call between Begin and End).
app::PointBox current_window_box();

// ---- Boolean animation ---------------------------------------------------------------------------------

// t moves linearly towards 1 while the value is true and towards 0 while it is false, over
// `duration` seconds of frame time. A value that changes after rest starts from that frame (the
// long gap since the last drawn frame is not counted), so an animation always takes its time.
class BoolAnimations {
 public:
  float animate(ImGuiID id, bool value, float duration, float dt);

 private:
  struct Entry {
    float t = 0.0f;
    bool moving = false;
  };
  std::map<ImGuiID, Entry> entries_;
};

// ---- Widgets -------------------------------------------------------------------------------------

// The operator panels' button: strong 14-point text in the light text colour, minimum size
// width x 32, corner radius 16, accent fill at alpha 34 and a 1 px accent outline at alpha 130.
// `fixed`: the button occupies exactly width x 32. Disabled buttons are greyed and ignore clicks.
// True when clicked (pointer or keyboard activation while focused).
bool menu_button_text(const OperatorFonts& fonts, const char* label, float min_width, bool fixed = true,
                      bool enabled = true, const char* hover_text = nullptr);

// A label in the given font and colour.
void label(const OperatorFonts& fonts, FontRole role, ImU32 colour, const std::string& text);

}  // namespace ostrel::runtime::gui
