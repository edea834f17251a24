// The navigation-debug overlay (compass and window) and the general debug panel: their lines,
// the compass's shapes and the drawing of both.
#include "operator/debug_overlays.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace ostrel::runtime::operator_window {

namespace {

using Kind = DebugLine::Kind;

DebugLine text(std::string t, std::optional<ImU32> colour = std::nullopt) {
  return {Kind::Text, std::move(t), colour};
}
DebugLine heading(std::string t) { return {Kind::Heading, std::move(t), std::nullopt}; }
DebugLine small(std::string t, std::optional<ImU32> colour = std::nullopt) {
  return {Kind::Small, std::move(t), colour};
}
DebugLine separator() { return {Kind::Separator, {}, std::nullopt}; }

std::string optional_angle(const std::optional<double>& v) {
  return v ? fmt::format("{:.1f}\u00b0", *v) : std::string("n/a");
}
std::string optional_distance(const std::optional<double>& v) {
  return v ? fmt::format("{:.1f}m", *v) : std::string("n/a");
}

bool recorded(const std::optional<streetview::StreetViewNavDebug>& trace) {
  return trace && trace->updated_at_ms != 0;
}

// The panel style of both overlays: the theme's window fill, stroke and corners, margin 8.
gui::PanelStyle debug_style() {
  gui::PanelStyle style;
  style.fill = ImGui::GetColorU32(ImGuiCol_WindowBg);
  style.inner_margin = 8.0f;
  style.shadow_offset = ImVec2(0.0f, 6.0f);
  style.shadow_blur = 12.0f;
  style.shadow = IM_COL32(0, 0, 0, 96);
  return style;
}

void draw_lines(const gui::OperatorFonts& fonts, const std::vector<DebugLine>& lines, float min_width) {
  ImGui::Dummy(ImVec2(min_width, 0.0f));
  for (const DebugLine& line : lines) {
    switch (line.kind) {
      case Kind::Separator:
        ImGui::Separator();
        continue;
      case Kind::Heading:
        ImGui::PushFont(fonts.get(gui::FontRole::Strong));
        break;
      case Kind::Small:
        ImGui::PushFont(fonts.get(gui::FontRole::Small));
        ImGui::SetWindowFontScale(10.0f / 11.0f);
        break;
      case Kind::Text:
        ImGui::PushFont(fonts.get(gui::FontRole::Body));
        break;
    }
    if (line.colour) ImGui::PushStyleColor(ImGuiCol_Text, *line.colour);
    ImGui::TextUnformatted(line.text.c_str());
    if (line.colour) ImGui::PopStyleColor();
    if (line.kind == Kind::Small) ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
}

}  // namespace

double wrap_degrees(double a) {
  double w = std::fmod(a, 360.0);
  if (w > 180.0) w -= 360.0;
  if (w < -180.0) w += 360.0;
  return w;
}

std::string short_pano_id(const std::optional<std::string>& id) {
  return id ? id->substr(0, 12) : std::string("none");
}

std::string maps_search_link(const std::string& site, double lat, double lng) {
  return fmt::format("{}/?q={},{}", site, streetview::shortest_decimal(lat),
                     streetview::shortest_decimal(lng));
}

std::vector<DebugLine> nav_debug_lines(const std::optional<streetview::StreetViewNavDebug>& trace) {
  std::vector<DebugLine> out{heading("Street View Nav Debug"), small("F7 hides this overlay"), separator()};
  if (!recorded(trace)) {
    out.push_back(text("No navigation attempt recorded yet", kDebugGrey));
    return out;
  }
  const streetview::StreetViewNavDebug& t = *trace;
  out.push_back(text(fmt::format("Source: {}  Direction: {}", t.source, t.direction)));
  out.push_back(text(fmt::format("Outcome: {}", t.outcome)));
  out.push_back(text(fmt::format("Current: {}", short_pano_id(t.current_pano_id))));
  if (t.current_lat && t.current_lng)
    out.push_back(text(fmt::format("Current lat/lng: {:.6f}, {:.6f}", *t.current_lat, *t.current_lng)));
  out.push_back(text(fmt::format("Center: {:.1f}\u00b0  Target: {:.1f}\u00b0  Max delta: {:.1f}\u00b0",
                                 t.center_heading, t.target_heading, t.max_deviation_deg)));
  if (t.projected) {
    const streetview::ProjectedLookup& p = *t.projected;
    out.push_back(separator());
    out.push_back(heading("Projected lookup"));
    if (p.target_lat && p.target_lng)
      out.push_back(text(fmt::format("Target point: {:.6f}, {:.6f} ({:.0f}m, radius {}m)", *p.target_lat,
                                     *p.target_lng, p.step_meters, p.radius_meters)));
    out.push_back(text(fmt::format("Candidate: {}", short_pano_id(p.candidate_pano_id))));
    out.push_back(
        text(fmt::format("Bearing: {}  Distance: {}  Delta: {}", optional_angle(p.candidate_bearing),
                         optional_distance(p.candidate_distance_m), optional_angle(p.candidate_delta))));
    out.push_back(
        text(fmt::format("Projected: {}{}", p.accepted ? "accepted" : "rejected",
                         p.reject_reason ? fmt::format(" ({})", *p.reject_reason) : std::string())));
  }
  out.push_back(separator());
  out.push_back(heading("Chosen"));
  out.push_back(text(fmt::format("{} via {} heading {} delta {}", short_pano_id(t.chosen_pano_id),
                                 t.chosen_source.value_or("none"), optional_angle(t.chosen_heading),
                                 optional_angle(t.chosen_delta))));
  out.push_back(separator());
  out.push_back(heading("Link candidates"));
  if (t.links.empty()) {
    out.push_back(text("No links on current pano", kDebugGrey));
    return out;
  }
  std::vector<const streetview::NavDebugLink*> sorted;
  for (const auto& link : t.links) sorted.push_back(&link);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->delta < b->delta; });
  sorted.resize(std::min<std::size_t>(sorted.size(), 8));
  for (const streetview::NavDebugLink* link : sorted) {
    const bool chosen = t.chosen_pano_id && *t.chosen_pano_id == link->pano_id;
    const ImU32 colour = chosen                               ? kDebugYellow
                         : link->delta <= t.max_deviation_deg ? kDebugLightGreen
                                                              : kDebugGrey;
    out.push_back(
        small(fmt::format("{}  heading {:.1f}\u00b0  delta {:.1f}\u00b0{}", short_pano_id(link->pano_id),
                          link->heading, link->delta, chosen ? "  chosen" : ""),
              colour));
  }
  return out;
}

std::vector<DebugLine> debug_panel_lines(const app::OverlayFrameInput& in) {
  std::vector<DebugLine> out{heading("\u2500\u2500 General \u2500\u2500")};
  out.push_back(text(fmt::format("FPS: {:.1f}", in.fps)));
  out.push_back(
      text(fmt::format("Yaw: {:.1f}\u00b0  Pitch: {:.1f}\u00b0", in.yaw_degrees, in.pitch_degrees)));
  out.push_back(text(fmt::format("Profile: {}  ({} surfaces)", in.profile_name, in.surface_count)));
  out.push_back(text(fmt::format("Forward dir: {:.1f}\u00b0", in.forward_direction)));
  float centre = std::fmod(in.forward_direction + in.yaw_degrees, 360.0f);
  if (centre < 0.0f) centre += 360.0f;
  out.push_back(text(fmt::format("Center screen heading: {:.1f}\u00b0", centre)));

  out.push_back(separator());
  out.push_back(heading("\u2500\u2500 Street View \u2500\u2500"));
  if (in.debug_pano) {
    const auto& p = *in.debug_pano;
    out.push_back(text(fmt::format("Pano: {}", p.pano_id)));
    out.push_back(text(fmt::format("Lat/Lng: {:.6f}, {:.6f}", p.lat, p.lng)));
    out.push_back(text(fmt::format("Capture heading: {:.1f}\u00b0", p.heading)));
    out.push_back(text(fmt::format("Links: {}", p.link_count)));
    out.push_back(text(fmt::format("Maps: {}", maps_search_link(in.maps_site_url, p.lat, p.lng))));
    out.push_back(small("Ctrl+M opens setup wizard", kDebugGrey));
  } else {
    out.push_back(text("No pano loaded", kDebugGrey));
  }

  out.push_back(separator());
  out.push_back(heading("\u2500\u2500 Last Double-Tap \u2500\u2500"));
  const app::DoubleTapDebug& h = in.last_hold;
  if (h.tap_px[0] == 0.0 && h.tap_px[1] == 0.0 && !h.inside) {
    out.push_back(text("No tap yet", kDebugGrey));
    return out;
  }
  out.push_back(h.inside ? text("\u2713 Inside enabled surface", kDebugGreen)
                         : text("\u2717 Outside enabled surfaces", kDebugRed));
  out.push_back(text(fmt::format("Tap px: ({:.0f}, {:.0f})", h.tap_px[0], h.tap_px[1])));
  if (!h.inside) return out;
  out.push_back(text(fmt::format("Tap UV: ({:.3f}, {:.3f})", h.tap_uv[0], h.tap_uv[1])));
  out.push_back(text(fmt::format("Surface pt: ({:.3f}, {:.3f}, {:.3f})", h.surface_point[0],
                                 h.surface_point[1], h.surface_point[2])));
  out.push_back(text(fmt::format("Tap heading offset: {:.1f}\u00b0", h.heading_offset)));
  out.push_back(text(fmt::format("Yaw at tap: {:.1f}\u00b0  Fwd: {:.1f}\u00b0", h.yaw_at_tap, h.forward)));
  out.push_back(text(fmt::format("Target heading: {:.1f}\u00b0", h.target_heading)));
  out.push_back(text(fmt::format("Available links: {}", h.links.size())));
  for (const auto& [id, link_heading] : h.links) {
    const bool chosen = h.chosen && h.chosen->first == id;
    out.push_back(small(
        fmt::format("  {} {:.1f}\u00b0{}", short_pano_id(id), link_heading, chosen ? " \u25c0 chosen" : ""),
        chosen ? kDebugYellow : kDebugGrey));
  }
  if (h.links.empty()) out.push_back(small("  (no links)", kDebugRed));
  if (h.chosen)
    out.push_back(
        text(fmt::format("Chosen: {} @ {:.1f}\u00b0", short_pano_id(h.chosen->first), h.chosen->second),
             kDebugYellow));
  else
    out.push_back(text("No link chosen (pending or none)", kDebugDarkRed));
  return out;
}

std::vector<CompassShape> nav_compass_shapes(const std::optional<streetview::StreetViewNavDebug>& trace,
                                             const ScreenRect& content) {
  if (!recorded(trace)) return {};
  const streetview::StreetViewNavDebug& t = *trace;
  const ImVec2 c((content.min_x + content.max_x) * 0.5f, (content.min_y + content.max_y) * 0.5f);
  const float r = 0.22f * std::min(content.width(), content.height());
  // 0 degrees points up; angles grow clockwise.
  const auto at = [&](double theta, float distance) {
    const double rad = theta * std::numbers::pi / 180.0;
    return ImVec2(c.x + distance * static_cast<float>(std::sin(rad)),
                  c.y - distance * static_cast<float>(std::cos(rad)));
  };
  const auto theta_of = [&](double h) { return wrap_degrees(h - t.center_heading); };
  using K = CompassShape::Kind;
  std::vector<CompassShape> out;
  out.push_back({K::Circle, c, {}, r, IM_COL32(80, 80, 80, 80), {}});
  out.push_back({K::Dot, c, {}, 4.0f, IM_COL32(255, 255, 255, 255), {}});
  const ImU32 centre_colour = IM_COL32(80, 255, 120, 255);
  out.push_back({K::Line, c, at(0.0, r), 2.0f, centre_colour, {}});
  out.push_back({K::TextBottom, at(0.0, r), {}, 12.0f, centre_colour, "center"});
  for (const auto& link : t.links) {
    const ImVec2 end = at(theta_of(link.heading), 0.82f * r);
    if (t.chosen_pano_id && *t.chosen_pano_id == link.pano_id) {
      out.push_back({K::Line, c, end, 2.0f, kDebugYellow, {}});
      out.push_back({K::Dot, end, {}, 5.0f, kDebugYellow, {}});
    } else {
      out.push_back({K::Line, c, end, 1.0f, IM_COL32(120, 120, 120, 255), {}});
    }
  }
  if (t.projected && t.projected->candidate_bearing) {
    const ImVec2 p = at(theta_of(*t.projected->candidate_bearing), 0.92f * r);
    out.push_back({K::Dot, p, {}, 5.0f, IM_COL32(80, 160, 255, 255), {}});
    out.push_back({K::TextTop, p, {}, 11.0f, IM_COL32(120, 190, 255, 255), "candidate"});
  }
  const ImVec2 target = at(theta_of(t.target_heading), r);
  out.push_back({K::Line, c, target, 3.0f, kCompassTarget, {}});
  out.push_back({K::Dot, target, {}, 6.0f, kCompassTarget, {}});
  out.push_back({K::TextTop, target, {}, 12.0f, kCompassTarget, "target"});
  return out;
}

void draw_nav_debug_overlay(const gui::OperatorFonts& fonts, app::OverlayFrameInput& in,
                            const ScreenRect& content) {
  // The compass, over the windows and without input.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImFont* font = fonts.get(gui::FontRole::Body);
  for (const CompassShape& s : nav_compass_shapes(in.nav_debug, content)) {
    switch (s.kind) {
      case CompassShape::Kind::Circle:
        dl->AddCircle(s.a, s.size, s.colour, 96, 1.0f);
        break;
      case CompassShape::Kind::Dot:
        dl->AddCircleFilled(s.a, s.size, s.colour, 24);
        break;
      case CompassShape::Kind::Line:
        dl->AddLine(s.a, s.b, s.colour, s.size);
        break;
      case CompassShape::Kind::TextBottom:
      case CompassShape::Kind::TextTop: {
        const ImVec2 ts = font ? font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, s.text.c_str()) : ImVec2(0, 0);
        const float y = s.kind == CompassShape::Kind::TextTop ? s.a.y : s.a.y - ts.y;
        dl->AddText(font, s.size, ImVec2(s.a.x - ts.x * 0.5f, y), s.colour, s.text.c_str());
        break;
      }
    }
  }
  const gui::PanelStyle style = debug_style();
  gui::begin_area("street_view_nav_debug", ImVec2(content.max_x - 8.0f, content.min_y + 8.0f),
                  gui::Layer::Foreground, &style, ImVec2(1.0f, 0.0f));
  draw_lines(fonts, nav_debug_lines(in.nav_debug), 360.0f - 2.0f * style.inner_margin);
  // A step recorded while the window is shown brings one frame, in which the window still has
  // the size of the lines before: the next frame fits it to the new lines.
  if (gui::area_outgrown()) in.request_repaint(0.0);
  gui::end_area(&style);
}

void draw_debug_panel(const gui::OperatorFonts& fonts, const app::OverlayFrameInput& in,
                      const ScreenRect& content) {
  const gui::PanelStyle style = debug_style();
  gui::begin_area("general_debug_panel", ImVec2(content.min_x + 8.0f, content.min_y + 8.0f),
                  gui::Layer::Foreground, &style);
  draw_lines(fonts, debug_panel_lines(in), 0.0f);
  gui::end_area(&style);
}

}  // namespace ostrel::runtime::operator_window
