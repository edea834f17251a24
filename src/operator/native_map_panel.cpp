// The native map panel: its rules (projection, sizes, keys, wheel and pinch, the texture's reach,
// the surface to expand over), its frame (first centring, drag, tap, zoom, the picture request,
// the painting, the marker, the controls and the credit line) and the window's picture intake.
#include "operator/native_map_panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "gpu/gui_support.h"
#include "platform/thread.h"
#include "runtime/log_target.h"
#include "util/log.h"

namespace ostrel::runtime::operator_window {

namespace {

constexpr ImU32 kShadow = IM_COL32(0, 0, 0, 70);
constexpr float kAttributionHeight = 16.0f;
// How soon the window looks again for the picture it awaits (seconds).
constexpr double kMapImagePollSeconds = 0.08;

double world_size(std::int32_t zoom) { return 256.0 * std::ldexp(1.0, zoom); }

ImVec2 text_size(ImFont* font, float size, const char* text) {
  return font ? font->CalcTextSizeA(size, FLT_MAX, 0.0f, text) : ImGui::CalcTextSize(text);
}

void centred_text(ImDrawList* dl, ImFont* font, float size, ImVec2 centre, ImU32 colour, const char* text) {
  const ImVec2 ts = text_size(font, size, text);
  dl->AddText(font, size, ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f), colour, text);
}

void start_map_request(app::NativeMapState& state, app::OverlayFrameInput& in, const MapSizes& sizes) {
  const std::array<double, 2> centre = *state.centre;
  const std::string key =
      map_request_key(state.style, state.zoom, centre[0], centre[1], sizes.image_width, sizes.image_height);
  if (state.last_request_key == key) return;
  auto [sender, receiver] = streetview::NativeMapChannel::create();
  state.last_request_key = key;
  state.loader_receiver = std::move(receiver);
  streetview::NativeMapRequest request{{centre[0], centre[1], sizes.image_width, sizes.image_height,
                                        static_cast<std::uint32_t>(state.zoom), state.style},
                                       std::move(sender),
                                       in.map_tiles};
  try {
    std::thread([request = std::move(request)]() mutable {
      platform::set_current_thread_name("native-map-loader");
      streetview::run_native_map_preview(std::move(request));
    }).detach();
    // The loop draws only when asked: without this the picture would wait in its channel until
    // some input happened to bring the next frame, and the map would stay "Loading map...".
    in.request_repaint(kMapImagePollSeconds);
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Failed to spawn native map loader: {}", e.what());
    state.last_request_key.reset();
    state.loader_receiver.reset();
  }
}

void paint_marker(ImDrawList* dl, const ImVec2& area_min, const ImVec2& area_max, ImVec2 point, bool inside,
                  double heading) {
  point.x = std::clamp(point.x, area_min.x + 14.0f, std::max(area_min.x + 14.0f, area_max.x - 14.0f));
  point.y = std::clamp(point.y, area_min.y + 14.0f, std::max(area_min.y + 14.0f, area_max.y - 14.0f));
  dl->AddCircleFilled(point, 9.0f, gui::kDark, 24);
  dl->AddCircle(point, 10.0f, inside ? gui::kWhite : gui::with_alpha(gui::kWhite, 128), 24, 2.0f);
  const double a = (heading - 90.0) * std::numbers::pi / 180.0;
  const ImVec2 d(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  const ImVec2 n(-d.y, d.x);
  const ImVec2 tip(point.x + 46.0f * d.x, point.y + 46.0f * d.y);
  const ImVec2 base(point.x + 12.0f * d.x, point.y + 12.0f * d.y);
  const ImVec2 b1(base.x + 9.0f * n.x, base.y + 9.0f * n.y);
  const ImVec2 b2(base.x - 9.0f * n.x, base.y - 9.0f * n.y);
  dl->AddTriangleFilled(tip, b1, b2, inside ? gui::kAccent : gui::with_alpha(gui::kAccent, 128));
  dl->AddTriangle(tip, b1, b2, gui::kDark, 1.0f);
}

// Full: the surface under the map, or Restore.
void toggle_expanded(app::NativeMapState& state, const MapPanelContext& ctx) {
  if (state.expanded) {
    state.expanded.reset();
    return;
  }
  if (!state.panel_rect || !ctx.in->shared) return;
  const app::PointBox& p = *state.panel_rect;
  const ScreenRect panel{p[0], p[1], p[2], p[3]};
  ctx.in->shared.with_read([&](const runtime::SharedState& s) {
    if (!s.active_profile) return;
    const profile::RoomProfile copy = s.active_profile->clone();
    if (auto chosen = expanded_surface_for(&copy, panel, ctx.content)) state.expanded = *chosen;
  });
}

// The controls column inside the right edge of the map area.
void controls_column(app::NativeMapState& state, const MapPanelContext& ctx, ImVec2 area_min,
                     ImVec2 area_max) {
  const app::MapMarker& marker = **ctx.marker;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const MapControlsFit fit = map_controls_fit(area_max.y - area_min.y, spacing);
  const float k = fit.scale;
  const ImVec2 col_min(area_max.x - 158.0f, area_min.y + 12.0f);
  const ImVec2 col_max(area_max.x - 12.0f, area_min.y + 12.0f + fit.column_height);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(col_min, col_max, gui::with_alpha(gui::kDeepTeal, 210), 18.0f);
  dl->AddRect(col_min, col_max, gui::with_alpha(gui::kAccent, 90), 18.0f, 0, 1.0f);
  const float inner_left = col_min.x + 8.0f, inner_width = col_max.x - col_min.x - 16.0f;
  float y = col_min.y + 8.0f;
  // Places the next control; its size, shrunk in height to the column's fit.
  const auto place = [&](float width, float height) {
    const ImVec2 size(width, std::floor(height * k));
    ImGui::SetCursorScreenPos(ImVec2(inner_left + (inner_width - width) * 0.5f, y));
    y += size.y + spacing;
    return size;
  };
  const gui::OperatorFonts& fonts = *ctx.fonts;
  ImGui::PushID("map_controls");
  ImVec2 size = place(104.0f, 50.0f);
  if (paint_map_button("forward", size, true, MapArrow::Up, "Move forward", k))
    app::start_native_map_nav("forward", ctx.in->shared, ctx.in->sender, *ctx.nav_in_progress);
  size = place(104.0f, 50.0f);
  if (paint_map_button("back", size, false, MapArrow::Down, "Move back", k))
    app::start_native_map_nav("back", ctx.in->shared, ctx.in->sender, *ctx.nav_in_progress);
  size = place(124.0f, 44.0f);
  if (map_button_text(fonts, "Centre", size.x, size.y, false, "Centre on current pano", k)) {
    state.centre = std::array<double, 2>{marker.lat, marker.lng};
    state.last_centred_pano_id = marker.pano_id;
    state.drag_centre.reset();
    state.scroll_accumulator = 0.0f;
  }
  size = place(124.0f, 44.0f);
  const bool voyager = state.style == streetview::MapStyle::Voyager;
  if (map_button_text(fonts, voyager ? "Satellite view" : "Street map", size.x, size.y, false,
                      "Toggle map/satellite view", k)) {
    state.style = voyager ? streetview::MapStyle::Satellite : streetview::MapStyle::Voyager;
    state.last_request_key.reset();
    state.loader_receiver.reset();
    ctx.in->request_repaint(0.0);
  }
  size = place(124.0f, 44.0f);
  if (map_button_text(fonts, state.expanded ? "Restore" : "Full", size.x, size.y, !state.expanded,
                      "Expand map inside the borderless projection area it overlaps most", k)) {
    toggle_expanded(state, ctx);
    ctx.in->request_repaint(0.0);
  }
  y += std::floor(8.0f * k);
  size = place(104.0f, 58.0f);
  if (map_button_text(fonts, "+", size.x, size.y, true, "Zoom in", k))
    state.zoom = std::min(state.zoom + 1, kMaxMapZoom);
  size = place(104.0f, 58.0f);
  if (map_button_text(fonts, "\u2212", size.x, size.y, false, "Zoom out", k))
    state.zoom = std::max(state.zoom - 1, kMinMapZoom);
  ImGui::PopID();
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------------

std::array<double, 2> map_world_point(double lat, double lng, std::int32_t zoom) {
  const double s = world_size(zoom);
  const double phi = std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude) * std::numbers::pi / 180.0;
  return {(lng + 180.0) / 360.0 * s,
          (0.5 - std::log(std::tan(phi / 2.0 + std::numbers::pi / 4.0)) / (2.0 * std::numbers::pi)) * s};
}

std::array<double, 2> map_world_to_lat_lng(double x, double y, std::int32_t zoom) {
  const double s = world_size(zoom);
  const double lng = x / s * 360.0 - 180.0;
  const double lat =
      std::atan(std::sinh(std::numbers::pi - y * 2.0 * std::numbers::pi / s)) * 180.0 / std::numbers::pi;
  return {std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude), lng};
}

std::int32_t clamp_map_zoom(std::int32_t zoom) {
  const auto unsigned_zoom = static_cast<std::uint32_t>(zoom);
  if (unsigned_zoom > static_cast<std::uint32_t>(kMaxMapZoom)) return kMaxMapZoom;
  return std::max(zoom, kMinMapZoom);
}

MapSizes map_sizes(float available_width, float available_height) {
  MapSizes s;
  s.area_width = std::clamp(available_width, 280.0f, 1800.0f);
  s.area_height = std::clamp(available_height - 24.0f, 220.0f, 1400.0f);
  s.request_width = static_cast<std::uint32_t>(std::clamp(std::lround(s.area_width), 260l, 1600l));
  s.request_height = static_cast<std::uint32_t>(std::clamp(std::lround(s.area_height), 220l, 1200l));
  s.image_width = std::clamp(s.request_width * 3, 260u, 4800u);
  s.image_height = std::clamp(s.request_height * 3, 220u, 3600u);
  return s;
}

std::string map_request_key(streetview::MapStyle style, std::int32_t zoom, double lat, double lng,
                            std::uint32_t image_width, std::uint32_t image_height) {
  return fmt::format("{}:{}:{:.5f}:{:.5f}:{}x{}", streetview::map_style_name(style), zoom, lat, lng,
                     image_width, image_height);
}

bool apply_map_scroll(app::NativeMapState& state, float dy) {
  if (dy == 0.0f) {
    state.scroll_accumulator *= 0.82f;
    if (std::abs(state.scroll_accumulator) < 1.0f) state.scroll_accumulator = 0.0f;
    return false;
  }
  bool changed = false;
  state.scroll_accumulator = std::clamp(state.scroll_accumulator + dy, -900.0f, 900.0f);
  while (state.scroll_accumulator >= 360.0f) {
    if (state.zoom >= kMaxMapZoom) {
      state.scroll_accumulator = 0.0f;
      break;
    }
    ++state.zoom;
    state.scroll_accumulator -= 360.0f;
    changed = true;
  }
  while (state.scroll_accumulator <= -360.0f) {
    if (state.zoom <= kMinMapZoom) {
      state.scroll_accumulator = 0.0f;
      break;
    }
    --state.zoom;
    state.scroll_accumulator += 360.0f;
    changed = true;
  }
  return changed;
}

bool apply_map_pinch(app::NativeMapState& state, float factor) {
  const std::int32_t before = state.zoom;
  if (factor > 1.05f) state.zoom = std::min(state.zoom + 1, kMaxMapZoom);
  if (factor < 0.95f) state.zoom = std::max(state.zoom - 1, kMinMapZoom);
  return state.zoom != before;
}

std::optional<std::array<float, 4>> map_view_uv_rect(const app::MapTexture& texture, double lat, double lng,
                                                     std::int32_t zoom, streetview::MapStyle style,
                                                     double view_width, double view_height) {
  if (texture.zoom != static_cast<std::uint32_t>(zoom) || texture.style != style || texture.width == 0 ||
      texture.height == 0)
    return std::nullopt;
  const double w = static_cast<double>(texture.width), h = static_cast<double>(texture.height);
  const auto view = map_world_point(lat, lng, zoom);
  const auto tex = map_world_point(texture.lat, texture.lng, zoom);
  const double ax = w / 2.0 + (view[0] - tex[0]) - view_width / 2.0;
  const double ay = h / 2.0 + (view[1] - tex[1]) - view_height / 2.0;
  const double bx = ax + view_width, by = ay + view_height;
  if (!(ax >= 0.0 && ay >= 0.0 && bx <= w && by <= h)) return std::nullopt;
  return std::array<float, 4>{static_cast<float>(ax / w), static_cast<float>(ay / h),
                              static_cast<float>(bx / w), static_cast<float>(by / h)};
}

std::optional<profile::ViewportRect> expanded_surface_for(const profile::RoomProfile* profile,
                                                          const ScreenRect& panel, const ScreenRect& screen) {
  if (!profile) return std::nullopt;
  std::optional<profile::ViewportRect> chosen;
  float best = -1.0f;
  for (const profile::Surface& surface : profile->surfaces) {
    if (!surface.enabled) continue;
    const auto mapped = mosaic_rect_to_screen(profile, surface.viewport_rect, screen);
    if (!mapped) continue;
    const float w = std::min(mapped->max_x, panel.max_x) - std::max(mapped->min_x, panel.min_x);
    const float h = std::min(mapped->max_y, panel.max_y) - std::max(mapped->min_y, panel.min_y);
    const float overlap = w > 0.0f && h > 0.0f ? w * h : 0.0f;
    if (!chosen || overlap >= best) {
      chosen = surface.viewport_rect;
      best = overlap;
    }
  }
  return chosen;
}

std::optional<app::MapMarker> map_marker_of(const streetview::StreetViewState& street_view,
                                            double forward_direction, double yaw) {
  if (!street_view.current) return std::nullopt;
  const streetview::PanoMetadata& pano = *street_view.current;
  return app::MapMarker{pano.pano_id, pano.lat, pano.lng,
                        streetview::view_heading_degrees(forward_direction, pano.heading, yaw)};
}

MapControlsFit map_controls_fit(float map_height, float spacing) {
  // The full-size column of the layout rule, but never past the map area's bottom margin.
  const float column = std::min(std::max(map_height - 24.0f, 240.0f), std::max(map_height - 24.0f, 0.0f));
  // Seven controls, six gaps, the 8 px space before the zoom pair and 8 px in from each edge.
  constexpr float kControls = 50.0f + 50.0f + 44.0f + 44.0f + 44.0f + 58.0f + 58.0f;
  const float fixed = 16.0f + 6.0f * spacing;
  const float room = column - fixed;
  const float scale = room >= kControls + 8.0f ? 1.0f : std::max(0.0f, room / (kControls + 8.0f));
  return {column, scale};
}

// ---- Drawing --------------------------------------------------------------------------------------

bool map_button_text(const gui::OperatorFonts& fonts, const char* label, float width, float height,
                     bool accent, const char* hover_text, float scale) {
  const ImVec2 size(width, height);
  const bool clicked = ImGui::InvisibleButton(label, size);
  if (hover_text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover_text);
  if (!ImGui::IsItemVisible()) return clicked;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, accent ? gui::kAccent : gui::with_alpha(gui::kWhite, 28), 18.0f);
  dl->AddRect(min, max, gui::with_alpha(gui::kAccent, 96), 18.0f, 0, 1.0f);
  const float text_px = (std::strlen(label) < 4 ? 30.0f : 18.0f) * std::min(1.0f, scale);
  ImFont* font = fonts.get(gui::FontRole::Strong);
  centred_text(dl, font, text_px, ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f),
               accent ? gui::kDark : gui::kWhite, label);
  return clicked;
}

bool paint_map_button(const char* id, ImVec2 size, bool accent, MapArrow direction, const char* hover_text,
                      float scale) {
  const bool clicked = ImGui::InvisibleButton(id, size);
  if (hover_text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover_text);
  if (!ImGui::IsItemVisible()) return clicked;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, accent ? gui::kAccent : gui::with_alpha(gui::kWhite, 28), 18.0f);
  dl->AddRect(min, max, gui::with_alpha(gui::kAccent, 110), 18.0f, 0, 1.0f);
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  // The down arrow mirrors the up one; a shrunk button has a shrunk arrow.
  const float s = (direction == MapArrow::Up ? 1.0f : -1.0f) * std::min(1.0f, scale);
  const ImU32 colour = accent ? gui::kDark : gui::kWhite;
  dl->AddLine(ImVec2(cx, cy + 14.0f * s), ImVec2(cx, cy - 12.0f * s), colour, 5.0f);
  const float half = 14.0f * std::abs(s);
  dl->AddTriangleFilled(ImVec2(cx, cy - 20.0f * s), ImVec2(cx - half, cy - 6.0f * s),
                        ImVec2(cx + half, cy - 6.0f * s), colour);
  return clicked;
}

void map_attribution_label(const gui::OperatorFonts& fonts, streetview::MapStyle style) {
  const char* credit = style == streetview::MapStyle::Satellite
                           ? "Imagery \u00a9 Esri, Maxar, Earthstar Geographics and the GIS User Community"
                           : "\u00a9 OpenStreetMap contributors \u00a9 CARTO";
  ImFont* font = fonts.get(gui::FontRole::Small);
  const ImVec2 ts = text_size(font, 11.0f, credit);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float row_width = ImGui::GetContentRegionAvail().x;
  // Laid out from the right edge of the row, vertically centred in its 16 px.
  const ImVec2 at(row.x + std::max(0.0f, row_width - ts.x), row.y + (kAttributionHeight - ts.y) * 0.5f);
  ImGui::GetWindowDrawList()->AddText(font, 11.0f, at, IM_COL32(185, 185, 185, 255), credit);
  ImGui::Dummy(ImVec2(row_width, kAttributionHeight));
}

void native_map_panel(app::NativeMapState& state, const MapPanelContext& ctx) {
  app::OverlayFrameInput& in = *ctx.in;
  const gui::OperatorFonts& fonts = *ctx.fonts;
  // 1. Nothing to show without a panorama.
  if (!*ctx.marker) {
    gui::label(fonts, gui::FontRole::Body, gui::kAccent,
               "Load Google Maps / Street View to show the current location.");
    return;
  }
  const app::MapMarker& marker = **ctx.marker;
  // 2. The first panorama centres the map; afterwards it stays where the operator puts it.
  if (!state.centre && !state.last_centred_pano_id) {
    state.centre = std::array<double, 2>{marker.lat, marker.lng};
    state.last_centred_pano_id = marker.pano_id;
    state.drag_centre.reset();
  }
  if (!state.centre) state.centre = std::array<double, 2>{marker.lat, marker.lng};
  // 3-4. Zoom and sizes.
  state.zoom = clamp_map_zoom(state.zoom);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const MapSizes sizes = map_sizes(avail.x, avail.y);
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  // The controls drawn over the area later in the frame take the pointer from it.
  ImGui::InvisibleButton("native_map_area", ImVec2(sizes.area_width, sizes.area_height),
                         static_cast<int>(ImGuiButtonFlags_MouseButtonLeft) |
                             static_cast<int>(ImGuiButtonFlags_AllowItemOverlap));
  ImGui::SetItemAllowOverlap();
  const ImVec2 area_max = ImGui::GetItemRectMax();
  state.area_rect = app::PointBox{area_min.x, area_min.y, area_max.x, area_max.y};
  const ImVec2 area_centre((area_min.x + area_max.x) * 0.5f, (area_min.y + area_max.y) * 0.5f);
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  const bool released = ImGui::IsItemDeactivated();
  const ImGuiIO& io = ImGui::GetIO();

  // 5. Drag: the map follows the pointer.
  bool dragged_this_frame = false;
  if (active && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    if (!state.drag_centre) state.drag_centre = state.centre;
    const float layer_zoom =
        ImGui::GetCurrentWindow()->FontWindowScale > 0.0f ? ImGui::GetCurrentWindow()->FontWindowScale : 1.0f;
    const ImVec2 delta(io.MouseDelta.x / layer_zoom, io.MouseDelta.y / layer_zoom);
    if (delta.x != 0.0f || delta.y != 0.0f) {
      const auto world = map_world_point((*state.centre)[0], (*state.centre)[1], state.zoom);
      const auto moved = map_world_to_lat_lng(world[0] - delta.x, world[1] - delta.y, state.zoom);
      state.centre = moved;
      state.drag_centre = moved;
      dragged_this_frame = true;
      in.request_repaint(0.0);
    }
  }
  const bool was_drag = state.drag_centre.has_value() ||
                        io.MouseDragMaxDistanceSqr[0] >= io.MouseDragThreshold * io.MouseDragThreshold;
  if (released) state.drag_centre.reset();

  // 6. Tap: the panorama nearest to the tapped point.
  if (released && !io.MouseDown[0] && !was_drag && !dragged_this_frame && io.MousePos.x > -FLT_MAX) {
    const auto world = map_world_point((*state.centre)[0], (*state.centre)[1], state.zoom);
    const auto at = map_world_to_lat_lng(world[0] + (io.MousePos.x - area_centre.x),
                                         world[1] + (io.MousePos.y - area_centre.y), state.zoom);
    if (in.shared) app::start_native_map_tap(in.shared, in.sender, *ctx.nav_in_progress, at[0], at[1]);
  }

  // 7-8. Wheel and pinch zoom.
  if (hovered) {
    // A wheel notch is one line, 50 points of scroll.
    if (apply_map_scroll(state, io.MouseWheel * 50.0f)) in.request_repaint(0.0);
    if (apply_map_pinch(state, in.pinch_zoom)) in.request_repaint(0.0);
  } else {
    apply_map_scroll(state, 0.0f);
  }
  if (state.scroll_accumulator != 0.0f) in.request_repaint(0.05);

  // 9. A new picture when the texture does not hold the view and none is on its way.
  const std::array<double, 2> centre = *state.centre;
  const std::optional<std::array<float, 4>> uv =
      state.texture ? map_view_uv_rect(*state.texture, centre[0], centre[1], state.zoom, state.style,
                                       sizes.request_width, sizes.request_height)
                    : std::nullopt;
  if (!uv && !state.loader_receiver) start_map_request(state, in, sizes);

  // 10. Painting.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(area_min.x - 12.0f, area_min.y - 4.0f),
                    ImVec2(area_max.x + 12.0f, area_max.y + 20.0f), kShadow, 18.0f);
  dl->PushClipRect(area_min, area_max, true);
  dl->AddRectFilled(area_min, area_max, gui::kDark, 14.0f);
  ImFont* text_font = fonts.get(gui::FontRole::Body);
  if (state.texture && uv) {
    dl->AddImageRounded(gui::texture_id(state.texture->texture), area_min, area_max,
                        ImVec2((*uv)[0], (*uv)[1]), ImVec2((*uv)[2], (*uv)[3]), IM_COL32_WHITE, 14.0f);
    if (state.last_request_key) {
      dl->AddRectFilled(area_min, area_max, gui::with_alpha(gui::kDeepTeal, 92), 14.0f);
      centred_text(dl, text_font, 15.0f, area_centre, gui::kAccent, "Updating map...");
    }
  } else {
    centred_text(dl, text_font, 15.0f, area_centre, gui::kAccent, "Loading map...");
  }

  // 11. The marker, kept inside the area's edge when the panorama is off the map.
  const auto marker_world = map_world_point(marker.lat, marker.lng, state.zoom);
  const auto centre_world = map_world_point(centre[0], centre[1], state.zoom);
  const ImVec2 point(area_centre.x + static_cast<float>(marker_world[0] - centre_world[0]),
                     area_centre.y + static_cast<float>(marker_world[1] - centre_world[1]));
  const bool inside =
      point.x >= area_min.x && point.x <= area_max.x && point.y >= area_min.y && point.y <= area_max.y;
  paint_marker(dl, area_min, area_max, point, inside, marker.view_heading);

  // 12. The controls column.
  const ImVec2 after_area = ImGui::GetCursorScreenPos();
  ImGui::PushClipRect(area_min, area_max, true);
  controls_column(state, ctx, area_min, area_max);
  ImGui::PopClipRect();
  dl->PopClipRect();

  // 13. The credit line under the map.
  ImGui::SetCursorScreenPos(ImVec2(after_area.x, area_max.y + 6.0f));
  map_attribution_label(fonts, state.style);
}

// ---- The window's picture intake ----------------------------------------------------------------------

bool map_image_valid(const streetview::NativeMapImage& image) {
  if (image.width == 0 || image.height == 0) return false;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > std::numeric_limits<std::uint64_t>::max() / 4) return false;
  return pixels * 4 == image.pixels.size();
}

void take_map_image(app::NativeMapState& state, app::OverlayFrameInput& in) {
  if (!state.loader_receiver) return;
  std::optional<streetview::NativeMapImage> image = state.loader_receiver->try_recv();
  if (!image) {
    if (state.loader_receiver->closed()) {
      state.last_request_key.reset();
      state.loader_receiver.reset();
    } else {
      in.request_repaint(kMapImagePollSeconds);
    }
    return;
  }
  state.last_request_key.reset();
  state.loader_receiver.reset();
  if (!map_image_valid(*image)) {
    const std::uint64_t w = image->width, h = image->height;
    const std::optional<std::uint64_t> wanted =
        (h == 0 || w <= std::numeric_limits<std::uint64_t>::max() / h / 4) ? std::optional(w * h * 4)
                                                                           : std::nullopt;
    log::warn(kTarget, "Ignoring invalid native map image: {}x{} rgba_len={} expected={}", w, h,
              image->pixels.size(), wanted ? fmt::format("Some({})", *wanted) : std::string("None"));
    state.texture.reset();
    return;
  }
  // A picture that cannot become a texture keeps its key, so the same picture is not asked for
  // again every frame; another centre, zoom, style or size asks anew.
  const auto keep_key = [&] {
    log::warn(kTarget, "Native map image {}x{} could not be made a texture", image->width, image->height);
    state.last_request_key = map_request_key(image->style, static_cast<std::int32_t>(image->zoom), image->lat,
                                             image->lng, image->width, image->height);
  };
  if (!in.device) return keep_key();
  const gpu::Extent2d size{image->width, image->height};
  gpu::Texture texture =
      in.device->create_texture({.label = "native_map_sidebar",
                                 .size = size,
                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                 .usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst});
  if (!texture) return keep_key();
  gpu::Queue queue = in.device->queue();
  if (!queue.write_texture(texture, std::as_bytes(std::span(image->pixels)), 0, 0, size)) return keep_key();
  gpu::set_texture_filter(texture, gpu::FilterMode::Linear);
  state.texture = app::MapTexture{std::move(texture), image->lat,  image->lng,  image->width,
                                  image->height,      image->zoom, image->style};
}

}  // namespace ostrel::runtime::operator_window
