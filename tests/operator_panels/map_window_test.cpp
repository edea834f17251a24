// The native map window in the real projection window under Xvfb, with a panorama loaded from
// the loopback imagery fake and the tiles from the loopback tile fake: the street tiles around the
// panorama with the preview's user agent, the tiles and the marker on screen, a tap that asks for
// the nearest panorama within 50 m, "Move forward" traced as "native_map", "Satellite view" with
// its path form, the texture dropped on close; then F7 before and after a step and F2.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/imagery_server.h"
#include "fakes/map_tile_server.h"
#include "operator/native_map_panel.h"
#include "operator/operator_ui.h"
#include "streetview/streetview.h"
#include "support/window_harness.h"

namespace ostrel::runtime::operator_window {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;
using test::WindowImage;

// What one frame of the overlay laid out, for the test thread.
struct MapFrameSeen {
  std::optional<app::PointBox> area, map_button;
  std::optional<ImVec2> debug_panel, close_button;      // the map window's title-bar close button
  ImVec2 mouse{-FLT_MAX, -FLT_MAX};                     // where the GUI had the pointer
  ImGuiID hovered = 0, map_window = 0, close_item = 0;  // under the pointer; the map window; its close
  bool textured = false, map_visible = false, nav_window = false;
};

// The real overlay. What each frame drew is copied out, and becomes what is on screen once the loop has
// presented that frame, so that every wait below is on a picture the X server already holds.
class MapProbe : public app::OperatorOverlay {
 public:
  MapProbe() : real_(make_operator_overlay()) {}
  void setup_gui() override { real_->setup_gui(); }
  void release_gui() override { real_->release_gui(); }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    real_->draw(in, state);
    MapFrameSeen now;
    now.area = state.native_map.area_rect;
    now.map_button = state.map_button_rect;
    now.textured = state.native_map.texture.has_value();
    now.map_visible = state.map_visible;
    const ImGuiWindow* nav = ImGui::FindWindowByName("street_view_nav_debug");
    now.nav_window = nav && nav->WasActive;
    const ImGuiWindow* panel = ImGui::FindWindowByName("general_debug_panel");
    if (panel && panel->WasActive) now.debug_panel = panel->Pos;
    now.mouse = ImGui::GetIO().MousePos;
    now.hovered = ImGui::GetHoveredID();
    for (const char* title : {"Map###native_map_free", "Map###native_map_pinned"}) {
      ImGuiWindow* map = ImGui::FindWindowByName(title);
      if (!map || !map->WasActive) continue;
      now.map_window = map->ID;
      // Where the toolkit puts the close button: one font size square plus the frame padding,
      // at the right end of the title bar.
      const ImRect bar = map->TitleBarRect();
      const ImVec2 pad = ImGui::GetStyle().FramePadding;
      const float size = map->CalcFontSize();
      now.close_button = ImVec2(bar.Max.x - pad.x - size * 0.5f, bar.Min.y + pad.y + size * 0.5f);
      now.close_item = map->GetID("#CLOSE");
    }
    std::lock_guard lock(mutex_);
    drawn_ = now;
    nav_in_progress_ = state.street_view_jobs.nav_in_progress;
  }
  // Called by the loop once the frame is on screen.
  void presented() {
    std::lock_guard lock(mutex_);
    shown_ = drawn_;
  }
  // Whether a tap load or a map step of the window still runs (read now, not from a frame).
  bool street_view_job_running() {
    std::lock_guard lock(mutex_);
    return nav_in_progress_ && nav_in_progress_->load();
  }
  // What the last presented frame showed.
  template <typename F>
  auto shown(F fn) {
    std::lock_guard lock(mutex_);
    return fn(shown_);
  }

 private:
  std::shared_ptr<app::OperatorOverlay> real_;
  std::mutex mutex_;
  MapFrameSeen drawn_, shown_;
  app::NavInProgress nav_in_progress_;
};

// The identity of a widget of the map window: the area, or a control of its column.
ImGuiID map_item_id(ImGuiID map_window, const char* label, bool in_controls) {
  const ImGuiID seed = in_controls ? ImHashStr("map_controls", 0, map_window) : map_window;
  return ImHashStr(label, 0, seed);
}

// Tile sizes that keep every zoom up to 3 to at most two tiles.
const std::vector<streetview::TileSize> kSmallTiles = {{512, 256}, {512, 256}, {1024, 512}, {1024, 512}};

// Clicks the point that `where` finds in the frame on screen, once a presented frame had the
// pointer there and still found the same point (and, with `item`, had that widget under the
// pointer): a panel sliding in or a window settling is waited out, and the press lands on what
// the GUI laid out, however slowly the frames come.
bool map_click_when_seen(const std::string& window, MapProbe& probe,
                         const std::function<std::optional<ImVec2>(const MapFrameSeen&)>& where,
                         const std::function<ImGuiID(const MapFrameSeen&)>& item = {}) {
  return test::wait_until(
      [&] {
        const std::optional<ImVec2> at = probe.shown(where);
        if (!at) return false;
        const int x = static_cast<int>(std::lround(at->x)), y = static_cast<int>(std::lround(at->y));
        test::run_tool("xdotool", {"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
        const bool seen = test::wait_until(
            [&] {
              return probe.shown([&](const MapFrameSeen& f) {
                const std::optional<ImVec2> still = where(f);
                return std::lround(f.mouse.x) == x && std::lround(f.mouse.y) == y && still &&
                       std::lround(still->x) == x && std::lround(still->y) == y &&
                       (!item || (f.hovered != 0 && f.hovered == item(f)));
              });
            },
            5s);
        if (!seen) return false;
        test::run_tool("xdotool", {"click", "1"});
        return true;
      },
      40s);
}

bool map_colour_is(std::uint32_t p, test::Rgb c, int tolerance = 2) {
  return std::abs(WindowImage::red(p) - c.r) <= tolerance &&
         std::abs(WindowImage::green(p) - c.g) <= tolerance &&
         std::abs(WindowImage::blue(p) - c.b) <= tolerance;
}

// Pixels of a colour inside a box of the picture.
int map_count_colour(const WindowImage& image, const app::PointBox& box, test::Rgb c, int tolerance = 2) {
  int n = 0;
  for (int y = std::max(0, static_cast<int>(box[1])); y < static_cast<int>(box[3]) && y < image.height; ++y)
    for (int x = std::max(0, static_cast<int>(box[0])); x < static_cast<int>(box[2]) && x < image.width; ++x)
      n += map_colour_is(image.at(x, y), c, tolerance);
  return n;
}

// Where the marker's heading arrow points up from the middle of the map area (the map is centred
// on the panorama, looking north): clear of the accent buttons of the controls column.
app::PointBox marker_arrow(const app::PointBox& area) {
  const float cx = (area[0] + area[2]) / 2.0f, cy = (area[1] + area[3]) / 2.0f;
  return {cx - 12.0f, cy - 48.0f, cx + 12.0f, cy - 10.0f};
}

// Keeps a picture in the test's output folder.
void keep_map_picture(const WindowImage& image, const std::string& name) {
  test::save_window_picture(
      image, std::filesystem::path(::testing::TempDir()) / ("native_map_window_" + name + ".png"));
}

TEST(NativeMapWindow, TilesMarkerTapStepStyleAndDebugOverlays) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::ImageryServer imagery;
  const auto [ahead_lat, ahead_lng] = streetview::destination_point(48.8584, 2.2945, 0.0, 12.0);
  const test::FakePano ahead{
      .pano_id = "aheadpano01", .lat = ahead_lat, .lng = ahead_lng, .tile_sizes = kSmallTiles};
  test::FakePano start{.pano_id = "startpano01", .lat = 48.8584, .lng = 2.2945, .tile_sizes = kSmallTiles};
  start.neighbours.push_back(test::ImageryServer::neighbour(ahead));
  imagery.add_pano(start);
  imagery.add_pano(ahead);
  imagery.set_nearest_id("aheadpano01");
  test::MapTileServer tiles;

  test::LoopFixture fx;
  runtime::StreetViewHandle street_view;
  fx.shared.with_write([&](runtime::SharedState& s) {
    s.config.map_tiles_street_url = tiles.street_url();
    s.config.map_tiles_satellite_url = tiles.satellite_url();
    s.config.test_resolve_overrides = tiles.resolve_overrides();
    street_view = s.street_view;
  });
  street_view.with_write([&](streetview::StreetViewState& sv) { sv.client = imagery.client(); });
  auto in = fx.inputs();
  auto probe = std::make_shared<MapProbe>();
  in.operator_ui = probe;
  in.on_frame_presented = [probe, counted = std::move(in.on_frame_presented)] {
    counted();
    probe->presented();
  };
  const auto shown = [&](auto fn) { return probe->shown(fn); };
  const auto street_view_idle = [&] {
    return test::wait_until(
        [&] {
          return !probe->street_view_job_running() &&
                 !street_view.with_read([](const streetview::StreetViewState& sv) { return sv.loading; });
        },
        30s);
  };

  std::optional<WindowImage> before_shot, map_shot, compass_shot, panel_shot;
  bool requested_street = false, tiles_shown = false, tapped = false, stepped = false, satellite = false;
  bool dropped = false, no_compass_before = false, nav_before = false, opened = false, compass = false;
  std::optional<ImVec2> panel_at;
  std::string step_source;
  fx.run(std::move(in), [&] {
    const auto id = test::find_projection_window(10s);
    ASSERT_TRUE(id);
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    // F7 before any step: the window says so, and no compass is drawn.
    test::key_on(*id, "F7");
    nav_before =
        test::wait_until([&] { return shown([](const MapFrameSeen& f) { return f.nav_window; }); }, 20s);
    before_shot = test::capture_window(*id);
    if (before_shot)
      no_compass_before =
          map_count_colour(*before_shot, {0, 0, float(before_shot->width), float(before_shot->height)},
                           {0, 220, 255}, 0) == 0;
    test::key_on(*id, "F7");
    test::wait_until([&] { return !shown([](const MapFrameSeen& f) { return f.nav_window; }); }, 20s);

    // The panorama, loaded as the API does it.
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
    auto loaded = streetview::goto_pano(street_view, "startpano01", 0);
    ASSERT_TRUE(loaded) << streetview::error_text(loaded.error());
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
    fx.sender.send(RuntimeCommand::ShowStreetViewPano{"startpano01"});
    // "Map" in the menu bar (F4 shows the menu, which slides in from the left) opens the window.
    test::key_on(*id, "F4");
    const bool clicked_map =
        map_click_when_seen(*id, *probe, [](const MapFrameSeen& f) -> std::optional<ImVec2> {
          if (!f.map_button || (*f.map_button)[0] < 0.0f) return std::nullopt;
          const app::PointBox& b = *f.map_button;
          return ImVec2((b[0] + b[2]) / 2.0f, (b[1] + b[3]) / 2.0f);
        });
    ASSERT_TRUE(clicked_map) << "the menu bar never showed \"Map\" at rest";
    opened =
        test::wait_until([&] { return shown([](const MapFrameSeen& f) { return f.map_visible; }); }, 20s);
    ASSERT_TRUE(opened);

    // Street tiles at zoom 17 around the panorama, with the preview's user agent.
    requested_street = test::wait_until(
        [&] {
          for (const auto& r : tiles.requests())
            if (r.target.starts_with("/rastertiles/voyager/17/66371/") &&
                r.user_agent == "Ostrel Vuriduzev Irezeza/0.1 native map preview")
              return true;
          return false;
        },
        30s);
    // The tiles and the marker on screen.
    tiles_shown = test::wait_until(
        [&] {
          const auto area = shown([](const MapFrameSeen& f) { return f.textured ? f.area : std::nullopt; });
          if (!area) return false;
          map_shot = test::capture_window(*id);
          return map_shot &&
                 map_count_colour(
                     *map_shot, *area,
                     test::MapTileServer::colour(streetview::MapStyle::Voyager, 17, 66371, 45091)) > 1000 &&
                 map_count_colour(*map_shot, marker_arrow(*area), {200, 212, 0}, 3) > 100;
        },
        30s);
    const auto area = shown([](const MapFrameSeen& f) { return f.area; });
    ASSERT_TRUE(area);

    // The centre of the column's control `index` (0: forward, 1: back, 2: Centre, 3: the style),
    // the controls shrunk as the column fits the map area (4 points between them).
    const auto column_control = [](const app::PointBox& a, int index) {
      const MapControlsFit fit = map_controls_fit(a[3] - a[1], 4.0f);
      const float heights[] = {50.0f, 50.0f, 44.0f, 44.0f};
      float y = a[1] + 12.0f + 8.0f;
      for (int i = 0; i < index; ++i) y += std::floor(heights[i] * fit.scale) + 4.0f;
      return ImVec2(a[2] - 85.0f, y + std::floor(heights[index] * fit.scale) / 2.0f);
    };

    // A tap left of the marker: the nearest panorama within 50 m of that point.
    const std::size_t before_tap = imagery.requests().size();
    const ImVec2 tap_at((*area)[0] + 40.0f, ((*area)[1] + (*area)[3]) / 2.0f);
    ASSERT_TRUE(map_click_when_seen(
        *id, *probe, [&](const MapFrameSeen&) { return std::optional(tap_at); },
        [](const MapFrameSeen& f) { return map_item_id(f.map_window, "native_map_area", false); }));
    tapped = test::wait_until(
        [&] {
          const auto all = imagery.requests();
          for (std::size_t i = before_tap; i < all.size(); ++i)
            if (all[i].body.find("], 50]") != std::string::npos &&
                all[i].body.find(", 2.2945]") == std::string::npos)
              return true;
          return false;
        },
        30s);
    EXPECT_TRUE(street_view_idle());

    // Move forward, the first button of the column.
    ASSERT_TRUE(map_click_when_seen(
        *id, *probe, [&](const MapFrameSeen&) { return std::optional(column_control(*area, 0)); },
        [](const MapFrameSeen& f) { return map_item_id(f.map_window, "forward", true); }));
    stepped = test::wait_until(
        [&] {
          step_source = street_view.with_read(
              [](const streetview::StreetViewState& sv) { return sv.nav_debug.source; });
          return step_source == "native_map";
        },
        30s);
    EXPECT_TRUE(street_view_idle());

    // "Satellite view": the satellite path form, row before column, for the panorama's tile.
    ASSERT_TRUE(map_click_when_seen(
        *id, *probe, [&](const MapFrameSeen&) { return std::optional(column_control(*area, 3)); },
        [](const MapFrameSeen& f) { return map_item_id(f.map_window, "Satellite view", true); }));
    satellite = test::wait_until(
        [&] {
          for (const auto& r : tiles.requests())
            if (r.target == "/ArcGIS/rest/services/World_Imagery/MapServer/tile/17/45091/66371") return true;
          return false;
        },
        30s);

    // Closing the window with its title-bar button drops the texture.
    ASSERT_TRUE(map_click_when_seen(
        *id, *probe, [](const MapFrameSeen& f) { return f.close_button; },
        [](const MapFrameSeen& f) { return f.close_item; }));
    dropped = test::wait_until(
        [&] { return shown([](const MapFrameSeen& f) { return !f.map_visible && !f.textured; }); }, 20s);

    // F7 after the step: the target line runs straight up from the centre (the step kept the view).
    test::key_on(*id, "F7");
    compass = test::wait_until(
        [&] {
          compass_shot = test::capture_window(*id);
          return compass_shot &&
                 map_colour_is(compass_shot->at(compass_shot->width / 2, compass_shot->height / 2 - 100),
                               {0, 220, 255}, 3);
        },
        20s);
    test::key_on(*id, "F7");
    test::key_on(*id, "F2");
    test::wait_until([&] { return shown([](const MapFrameSeen& f) { return f.debug_panel.has_value(); }); },
                     20s);
    panel_at = shown([](const MapFrameSeen& f) { return f.debug_panel; });
    panel_shot = test::capture_window(*id);
  });
  // The pictures stay in the output folder, to be looked at when a check below fails.
  for (const auto& [shot, name] : {std::pair{&before_shot, "f7_before"}, std::pair{&map_shot, "tiles"},
                                   std::pair{&compass_shot, "f7_after_step"}, std::pair{&panel_shot, "f2"}})
    if (*shot) keep_map_picture(**shot, name);
  EXPECT_TRUE(nav_before);
  EXPECT_TRUE(no_compass_before);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(requested_street);
  EXPECT_TRUE(tiles_shown) << "see native_map_window_tiles.png in " << ::testing::TempDir();
  EXPECT_TRUE(tapped);
  EXPECT_TRUE(stepped) << step_source;
  EXPECT_TRUE(satellite);
  EXPECT_TRUE(dropped);
  ASSERT_TRUE(compass_shot);
  EXPECT_TRUE(compass) << "see native_map_window_f7_after_step.png in " << ::testing::TempDir();
  const int cx = compass_shot->width / 2, cy = compass_shot->height / 2;
  for (int dy : {20, 60, 100, 150})
    EXPECT_TRUE(map_colour_is(compass_shot->at(cx, cy - dy), {0, 220, 255}, 3)) << dy;
  EXPECT_FALSE(map_colour_is(compass_shot->at(cx + 12, cy - 100), {0, 220, 255}, 3));
  ASSERT_TRUE(panel_at);
  EXPECT_FLOAT_EQ(panel_at->x, 8.0f);
  EXPECT_FLOAT_EQ(panel_at->y, 8.0f);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
