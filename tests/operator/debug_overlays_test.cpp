// The debug overlays' texts and the compass's geometry: the navigation window before and after a
// step, the eight closest links in stored order on ties, the colours by deviation, the shortened
// ids, the compass angles, and the general panel's heading, map link and hold lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "operator/debug_overlays.h"

namespace ostrel::runtime::operator_window {
namespace {

using Kind = DebugLine::Kind;

std::vector<std::string> texts(const std::vector<DebugLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.kind != Kind::Separator) out.push_back(l.text);
  return out;
}
const DebugLine* find_line(const std::vector<DebugLine>& lines, std::string_view start) {
  for (const auto& l : lines)
    if (l.text.starts_with(start)) return &l;
  return nullptr;
}

streetview::StreetViewNavDebug forward_step() {
  streetview::StreetViewNavDebug t;
  t.updated_at_ms = 1'700'000'000'000;
  t.source = "native_map";
  t.direction = "forward";
  t.current_pano_id = std::string(30, 'p');
  t.current_lat = 48.8584;
  t.current_lng = 2.2945;
  t.center_heading = 350.0;
  t.target_heading = 350.0;
  t.max_deviation_deg = 80.0;
  t.outcome = "moved via link";
  return t;
}

TEST(NavDebugOverlay, NothingRecordedShowsOneGreyLineAndNoCompass) {
  for (const auto& trace :
       {std::optional<streetview::StreetViewNavDebug>{},
        std::optional<streetview::StreetViewNavDebug>{streetview::StreetViewNavDebug{}}}) {
    const auto lines = nav_debug_lines(trace);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"Street View Nav Debug", "F7 hides this overlay",
                                                      "No navigation attempt recorded yet"}));
    EXPECT_EQ(lines.back().colour, kDebugGrey);
    EXPECT_TRUE(nav_compass_shapes(trace, {0, 0, 1000, 800}).empty());
  }
}

TEST(NavDebugOverlay, TwelveLinksListTheEightClosestTiesInStoredOrder) {
  auto t = forward_step();
  const double deltas[] = {50, 10, 80, 10, 120, 5, 90, 10, 170, 60, 10, 30};
  for (int i = 0; i < 12; ++i)
    t.links.push_back({fmt::format("link-{:02}-0123456789", i), 10.0 * i, deltas[i]});
  t.chosen_pano_id = "link-05-0123456789";
  t.chosen_heading = 50.0;
  t.chosen_delta = 5.0;
  t.chosen_source = "link";
  const auto lines = nav_debug_lines(t);
  std::vector<const DebugLine*> listed;
  for (const auto& l : lines)
    if (l.kind == Kind::Small && l.text.starts_with("link-")) listed.push_back(&l);
  ASSERT_EQ(listed.size(), 8u);
  const std::vector<std::string> order = {"link-05-012", "link-01-012", "link-03-012", "link-07-012",
                                          "link-10-012", "link-11-012", "link-00-012", "link-09-012"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(listed[i]->text.starts_with(order[i])) << listed[i]->text;
  EXPECT_EQ(listed[0]->text, "link-05-0123  heading 50.0\u00b0  delta 5.0\u00b0  chosen");
  EXPECT_EQ(listed[0]->colour, kDebugYellow);
  EXPECT_EQ(listed[1]->colour, kDebugLightGreen);
  // The compass still draws all twelve links.
  const auto shapes = nav_compass_shapes(t, {0, 0, 1000, 800});
  const auto link_lines = std::count_if(shapes.begin(), shapes.end(), [](const CompassShape& s) {
    return s.kind == CompassShape::Kind::Line &&
           (s.colour == IM_COL32(120, 120, 120, 255) || s.colour == kDebugYellow);
  });
  EXPECT_EQ(link_lines, 12);
  EXPECT_NE(find_line(lines, "link-05-0123 via link heading 50.0\u00b0 delta 5.0\u00b0"), nullptr);
}

TEST(NavDebugOverlay, RecordedTraceLines) {
  auto t = forward_step();
  t.links = {{"edge", 10.0, 80.0}, {"far", 20.0, 80.5}};
  streetview::ProjectedLookup p;
  p.target_lat = 48.8586;
  p.target_lng = 2.2947;
  p.step_meters = 30.0;
  p.radius_meters = 25;
  p.candidate_pano_id = "candidate-pano-id-long";
  p.candidate_bearing = 12.34;
  p.reject_reason = "not linked";
  t.projected = p;
  const auto lines = nav_debug_lines(t);
  const std::vector<std::string> want = {
      "Source: native_map  Direction: forward",
      "Outcome: moved via link",
      "Current: pppppppppppp",
      "Current lat/lng: 48.858400, 2.294500",
      "Center: 350.0\u00b0  Target: 350.0\u00b0  Max delta: 80.0\u00b0",
      "Projected lookup",
      "Target point: 48.858600, 2.294700 (30m, radius 25m)",
      "Candidate: candidate-pa",
      "Bearing: 12.3\u00b0  Distance: n/a  Delta: n/a",
      "Projected: rejected (not linked)",
      "Chosen",
      "none via none heading n/a delta n/a",
  };
  const auto all = texts(lines);
  for (const auto& w : want) EXPECT_NE(std::find(all.begin(), all.end(), w), all.end()) << w;
  // A delta equal to the largest deviation is within it.
  EXPECT_EQ(find_line(lines, "edge")->colour, kDebugLightGreen);
  EXPECT_EQ(find_line(lines, "far ")->colour, kDebugGrey);
  t.links.clear();
  EXPECT_EQ(nav_debug_lines(t).back().text, "No links on current pano");
}

TEST(NavDebugOverlay, CompassAngles) {
  auto t = forward_step();
  const ScreenRect content{0, 0, 1000, 800};
  const auto target_line = [](const std::vector<CompassShape>& shapes) {
    for (const auto& s : shapes)
      if (s.kind == CompassShape::Kind::Line && s.colour == kCompassTarget) return s;
    return CompassShape{};
  };
  // After a forward step the target runs straight up from the centre, R = 0.22 x 800.
  CompassShape line = target_line(nav_compass_shapes(t, content));
  EXPECT_FLOAT_EQ(line.a.x, 500.0f);
  EXPECT_FLOAT_EQ(line.a.y, 400.0f);
  EXPECT_NEAR(line.b.x, 500.0f, 1e-3);
  EXPECT_NEAR(line.b.y, 400.0f - 176.0f, 1e-3);
  EXPECT_FLOAT_EQ(line.size, 3.0f);
  // Centre 350 and target 10: 20 degrees clockwise.
  t.target_heading = 10.0;
  line = target_line(nav_compass_shapes(t, content));
  const double angle = std::atan2(line.b.x - 500.0, 400.0 - line.b.y) * 180.0 / std::numbers::pi;
  EXPECT_NEAR(angle, 20.0, 1e-3);
  EXPECT_DOUBLE_EQ(wrap_degrees(-190.0), 170.0);
  EXPECT_DOUBLE_EQ(wrap_degrees(370.0), 10.0);
  EXPECT_DOUBLE_EQ(wrap_degrees(-20.0), -20.0);
}

TEST(GeneralDebugPanel, Lines) {
  app::OverlayFrameInput in;
  in.fps = 59.94f;
  in.profile_name = "My Room";
  in.surface_count = 3;
  struct Heading {
    float forward, yaw;
    std::string text;
  };
  for (const Heading& h : {Heading{300.0f, 100.0f, "Center screen heading: 40.0\u00b0"},
                           Heading{0.0f, -30.0f, "Center screen heading: 330.0\u00b0"}}) {
    in.forward_direction = h.forward;
    in.yaw_degrees = h.yaw;
    const auto lines = debug_panel_lines(in);
    EXPECT_NE(find_line(lines, h.text), nullptr) << h.text;
  }
  auto lines = debug_panel_lines(in);
  EXPECT_EQ(lines.front().text, "\u2500\u2500 General \u2500\u2500");
  EXPECT_NE(find_line(lines, "FPS: 59.9"), nullptr);
  EXPECT_NE(find_line(lines, "Profile: My Room  (3 surfaces)"), nullptr);
  EXPECT_NE(find_line(lines, "No pano loaded"), nullptr);
  EXPECT_EQ(find_line(lines, "No tap yet")->colour, kDebugGrey);

  const std::string id(30, 'x');
  in.debug_pano = app::OverlayFrameInput::DebugPano{id, 48.8584, 2.2945, 120.0, 2};
  in.maps_site_url = "https://maps.example.test";
  lines = debug_panel_lines(in);
  EXPECT_NE(find_line(lines, "Pano: " + id), nullptr);  // the full id
  EXPECT_NE(find_line(lines, "Lat/Lng: 48.858400, 2.294500"), nullptr);
  EXPECT_NE(find_line(lines, "Maps: https://maps.example.test/?q=48.8584,2.2945"), nullptr);
  EXPECT_NE(find_line(lines, "Links: 2"), nullptr);

  // A hold outside every enabled surface: the red line and the position only.
  in.last_hold.tap_px = {120.0, 80.0};
  in.last_hold.inside = false;
  lines = debug_panel_lines(in);
  EXPECT_EQ(find_line(lines, "\u2717 Outside enabled surfaces")->colour, kDebugRed);
  EXPECT_EQ(lines.back().text, "Tap px: (120, 80)");
  // Inside, with links and the chosen one.
  in.last_hold.inside = true;
  in.last_hold.links = {{"abcdefghijklmnop", 90.0}, {"other", 270.0}};
  in.last_hold.chosen = std::pair<std::string, double>{"abcdefghijklmnop", 90.0};
  lines = debug_panel_lines(in);
  EXPECT_EQ(find_line(lines, "\u2713 Inside enabled surface")->colour, kDebugGreen);
  EXPECT_EQ(find_line(lines, "  abcdefghijkl 90.0\u00b0 \u25c0 chosen")->colour, kDebugYellow);
  EXPECT_EQ(find_line(lines, "  other 270.0\u00b0")->colour, kDebugGrey);
  EXPECT_EQ(lines.back().text, "Chosen: abcdefghijkl @ 90.0\u00b0");
  in.last_hold.links.clear();
  in.last_hold.chosen.reset();
  lines = debug_panel_lines(in);
  EXPECT_EQ(find_line(lines, "  (no links)")->colour, kDebugRed);
  EXPECT_EQ(lines.back().colour, kDebugDarkRed);
}

TEST(DebugOverlayFonts, CarryTheSymbolsTheOverlaysWrite) {
  ImGuiContext* ctx = ImGui::CreateContext();
  const gui::OperatorFonts fonts = gui::load_operator_fonts(1.0f);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (fonts.body == ImGui::GetIO().Fonts->Fonts[0] && fonts.body->ConfigData &&
      std::string_view(fonts.body->ConfigData->Name).starts_with("ProggyClean")) {
    ImGui::DestroyContext(ctx);
    GTEST_SKIP() << "the DejaVu faces are not installed";
  }
  for (ImFont* font : {fonts.body, fonts.small, fonts.strong})
    for (ImWchar c : {0x00b0, 0x2022, 0x2713, 0x2717, 0x25c0, 0x2500})
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  ImGui::DestroyContext(ctx);
}

// A step recorded while the window is shown arrives in one frame drawn for it; the window, sized
// from the frame before, asks for the frame that fits it to the new lines, and then for no more.
TEST(NavDebugOverlay, WindowAsksForTheFrameThatFitsANewTrace) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280.0f, 800.0f);
  io.DeltaTime = 1.0f / 60.0f;
  const gui::OperatorFonts fonts = gui::load_operator_fonts(1.0f);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  const ScreenRect content{0.0f, 0.0f, 1280.0f, 800.0f};
  const auto frame = [&](const std::optional<streetview::StreetViewNavDebug>& trace) {
    app::OverlayFrameInput in;
    in.nav_debug = trace;
    ImGui::NewFrame();
    draw_nav_debug_overlay(fonts, in, content);
    ImGui::EndFrame();
    return in.repaint_after;
  };
  for (int i = 0; i < 3; ++i) frame(std::nullopt);
  EXPECT_FALSE(frame(std::nullopt));  // settled on its one line
  streetview::StreetViewNavDebug step = forward_step();
  step.links = {{"a", 10.0, 20.0}, {"b", 40.0, 50.0}};
  const std::optional<double> grown = frame(step);
  ASSERT_TRUE(grown);
  EXPECT_EQ(*grown, 0.0);
  EXPECT_FALSE(frame(step));  // fitted
  EXPECT_FALSE(frame(step));
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
