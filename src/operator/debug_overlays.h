// The two diagnostic overlays: the Street View navigation compass with its "Street View Nav
// Debug" window (F7) and the general debug panel (F2). Their texts and the compass's geometry are
// built apart from the drawing, so both can be checked without a GUI. Main thread only.
#pragma once
#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

#include "app/operator_overlay.h"
#include "operator/gui_kit.h"
#include "operator/mosaic_rect.h"

namespace ostrel::runtime::operator_window {

inline constexpr ImU32 kDebugGrey = IM_COL32(160, 160, 160, 255);
inline constexpr ImU32 kDebugGreen = IM_COL32(0, 255, 0, 255);
inline constexpr ImU32 kDebugLightGreen = IM_COL32(144, 238, 144, 255);
inline constexpr ImU32 kDebugYellow = IM_COL32(255, 255, 0, 255);
inline constexpr ImU32 kDebugRed = IM_COL32(255, 0, 0, 255);
inline constexpr ImU32 kDebugDarkRed = IM_COL32(139, 0, 0, 255);
inline constexpr ImU32 kCompassTarget = IM_COL32(0, 220, 255, 255);

// One line of a debug window: a text (in the theme's text colour unless given), a heading, a
// small line or a separator.
struct DebugLine {
  enum class Kind { Text, Heading, Small, Separator };
  Kind kind = Kind::Text;
  std::string text{};
  std::optional<ImU32> colour{};
  bool operator==(const DebugLine&) const = default;
};

// a modulo 360 (sign kept), then once into [-180, 180].
double wrap_degrees(double a);
// The first 12 characters of a panorama id, or "none".
std::string short_pano_id(const std::optional<std::string>& id);

// The "Street View Nav Debug" window's lines for the trace copy (none or not recorded: the
// "No navigation attempt recorded yet" line).
std::vector<DebugLine> nav_debug_lines(const std::optional<streetview::StreetViewNavDebug>& trace);
// The general debug panel's lines for the frame's debug values.
std::vector<DebugLine> debug_panel_lines(const app::OverlayFrameInput& in);
// The web map search link of a position: the site, "/?q=", latitude "," longitude (shortest).
std::string maps_search_link(const std::string& site, double lat, double lng);

// What the compass paints, in painting order.
struct CompassShape {
  enum class Kind { Circle, Dot, Line, TextBottom, TextTop };
  Kind kind = Kind::Line;
  ImVec2 a{};         // centre, start or the text's anchor
  ImVec2 b{};         // the line's end
  float size = 0.0f;  // radius, width or text size
  ImU32 colour = 0;
  std::string text{};
};
// Nothing for a trace that is not recorded.
std::vector<CompassShape> nav_compass_shapes(const std::optional<streetview::StreetViewNavDebug>& trace,
                                             const ScreenRect& content);

// Draw the overlays (call only while shown).
void draw_nav_debug_overlay(const gui::OperatorFonts& fonts, app::OverlayFrameInput& in,
                            const ScreenRect& content);
void draw_debug_panel(const gui::OperatorFonts& fonts, const app::OverlayFrameInput& in,
                      const ScreenRect& content);

}  // namespace ostrel::runtime::operator_window
