// The native map panel of the operator window: a pannable Web-Mercator tile map centred on a
// point of its own, the current panorama's marker with the room's heading, taps that load the
// nearest panorama, the move, centre, style, expand and zoom controls, and the rules behind them
// (sizes, request keys, the wheel, the texture's reach, the surface to expand over). The map
// pictures come from a "native-map-loader" thread per request. Main thread only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/operator_overlay.h"
#include "operator/gui_kit.h"
#include "operator/mosaic_rect.h"

namespace ostrel::runtime::operator_window {

inline constexpr double kMaxMercatorLatitude = 85.05112878;
inline constexpr std::int32_t kMinMapZoom = 2;
inline constexpr std::int32_t kMaxMapZoom = 19;

// World pixels of a point at a zoom (256 * 2^zoom pixels a side), and back (latitude limited).
std::array<double, 2> map_world_point(double lat, double lng, std::int32_t zoom);
std::array<double, 2> map_world_to_lat_lng(double x, double y, std::int32_t zoom);

// 0, 1 and 2 become 2; anything above 19 read unsigned (negatives too) becomes 19.
std::int32_t clamp_map_zoom(std::int32_t zoom);

// The map area for the space left in the window, the request (view) size and the picture size.
struct MapSizes {
  float area_width = 0.0f;  // points
  float area_height = 0.0f;
  std::uint32_t request_width = 0;  // pixels
  std::uint32_t request_height = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};
MapSizes map_sizes(float available_width, float available_height);

// The controls column over the right edge of a map area `map_height` tall: its height (inside the
// area, 12 px from its top and bottom) and the factor by which its controls' heights (and their
// labels and arrows) shrink so that all of them fit in it with `spacing` between them; 1 when
// they fit at their full size.
struct MapControlsFit {
  float column_height = 0.0f;
  float scale = 1.0f;
};
MapControlsFit map_controls_fit(float map_height, float spacing);

// "{style}:{zoom}:{lat:.5}:{lng:.5}:{w}x{h}".
std::string map_request_key(streetview::MapStyle style, std::int32_t zoom, double lat, double lng,
                            std::uint32_t image_width, std::uint32_t image_height);

// One frame of wheel scroll (points, up positive) over the map: 360 points a level, the
// accumulator limited to -900..900 and reset at the zoom's limits; a frame without scroll lets
// it decay. True when the zoom changed.
bool apply_map_scroll(app::NativeMapState& state, float dy);
// One frame's pinch factor: above 1.05 one level in, below 0.95 one level out. True on a change.
bool apply_map_pinch(app::NativeMapState& state, float factor);

// The part of the texture the view shows, as (u0, v0, u1, v1), or none when the texture was made
// at another zoom or style, is empty, or does not hold the whole view.
std::optional<std::array<float, 4>> map_view_uv_rect(const app::MapTexture& texture, double lat, double lng,
                                                     std::int32_t zoom, streetview::MapStyle style,
                                                     double view_width, double view_height);

// The viewport of the enabled surface whose screen area overlaps `panel` most (ties and no
// overlap: the later surface), among those that map to the screen; none when none does.
std::optional<profile::ViewportRect> expanded_surface_for(const profile::RoomProfile* profile,
                                                          const ScreenRect& panel, const ScreenRect& screen);

// The room's marker for the current panorama: none without one.
std::optional<app::MapMarker> map_marker_of(const streetview::StreetViewState& street_view,
                                            double forward_direction, double yaw);

// ---- Drawing --------------------------------------------------------------------------------------

// A text button of the controls column: strong 18 px label (30 px below 4 bytes), white on white
// at alpha 28 or dark on accent, a 1 px accent outline at alpha 96, corner radius 18.
// `scale` shrinks the label with a button drawn smaller than its full size.
bool map_button_text(const gui::OperatorFonts& fonts, const char* label, float width, float height,
                     bool accent, const char* hover_text, float scale = 1.0f);
enum class MapArrow { Up, Down };
// A button with an arrow (shaft and head, shrunk by `scale`); true when clicked.
bool paint_map_button(const char* id, ImVec2 size, bool accent, MapArrow direction, const char* hover_text,
                      float scale = 1.0f);
// The credit line of the style's tile source, 11 px grey.
void map_attribution_label(const gui::OperatorFonts& fonts, streetview::MapStyle style);

// What the panel needs beside its state.
struct MapPanelContext {
  const gui::OperatorFonts* fonts = nullptr;
  app::OverlayFrameInput* in = nullptr;
  const std::optional<app::MapMarker>* marker = nullptr;
  const app::NavInProgress* nav_in_progress = nullptr;
  ScreenRect content{};
};
// One frame of the panel inside the map window.
void native_map_panel(app::NativeMapState& state, const MapPanelContext& context);

// The map window's picture intake: a picture that arrived becomes the "native_map_sidebar"
// texture (an invalid one is warned about and clears the texture); while none has arrived a
// repaint is asked for within 80 ms.
void take_map_image(app::NativeMapState& state, app::OverlayFrameInput& in);
// Whether a picture is valid: non-zero sides and exactly width x height x 4 bytes.
bool map_image_valid(const streetview::NativeMapImage& image);

}  // namespace ostrel::runtime::operator_window
