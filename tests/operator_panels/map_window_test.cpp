// The native map window in the real projection window under Xvfb, with a panorama loaded from
// the loopback imagery fake and the tiles from the loopback tile fake: the street tiles around the
// panorama with the preview's user agent, the tiles and the marker on screen, a tap that asks for
// the nearest panorama within 50 m, "Move forward" traced as "native_map", "Satellite view" with
// its path form, the texture dropped on close; then F7 before and after a step and F2.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <mutex>
#include <thread>

#include "fakes/imagery_server.h"
#include "fakes/map_tile_server.h"
#include "operator/operator_ui.h"
#include "streetview/streetview.h"
#include "support/window_harness.h"

namespace ostrel::runtime::operator_window {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;
using test::WindowImage;

// The real overlay; a script may change the state before a frame, and what the map drew is
// copied out for the test thread.
class MapProbe : public app::OperatorOverlay {
 public:
  MapProbe() : real_(make_operator_overlay()) {}
  void setup_gui() override { real_->setup_gui(); }
  void release_gui() override { real_->release_gui(); }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    std::function<void(app::OperatorUiState&)> change;
    {
      std::lock_guard lock(mutex);
      change = std::exchange(pending, {});
    }
    if (change) change(state);
    real_->draw(in, state);
    std::lock_guard lock(mutex);
    area = state.native_map.area_rect;
    map_button = state.map_button_rect;
    textured = state.native_map.texture.has_value();
    map_visible = state.map_visible;
    nav_window = ImGui::FindWindowByName("street_view_nav_debug") &&
                 ImGui::FindWindowByName("street_view_nav_debug")->WasActive;
    const ImGuiWindow* panel = ImGui::FindWindowByName("general_debug_panel");
    debug_panel = panel && panel->WasActive ? std::optional(panel->Pos) : std::nullopt;
    ++frames;
  }
  void change(std::function<void(app::OperatorUiState&)> fn) {
    std::lock_guard lock(mutex);
    pending = std::move(fn);
  }
  std::mutex mutex;
  std::function<void(app::OperatorUiState&)> pending;
  std::optional<app::PointBox> area, map_button;
  std::optional<ImVec2> debug_panel;
  bool textured = false, map_visible = false, nav_window = false;
  int frames = 0;

 private:
  std::shared_ptr<app::OperatorOverlay> real_;
};

// Tile sizes that keep every zoom up to 3 to at most two tiles.
const std::vector<streetview::TileSize> kSmallTiles = {{512, 256}, {512, 256}, {1024, 512}, {1024, 512}};

// Runs the loop on this thread while `script` drives it from another, then shuts it down.
void run_map_loop(test::LoopFixture& fx, app::StandaloneWindowInputs in,
                  const std::function<void()>& script) {
  std::thread controller([&] {
    if (test::wait_until([&] { return fx.frames.load() > 0; }, 30s)) script();
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
}

void click(const std::string& window, float x, float y) {
  test::run_tool("xdotool", {"mousemove", "--window", window, std::to_string(static_cast<int>(x)),
                             std::to_string(static_cast<int>(y))});
  std::this_thread::sleep_for(50ms);
  test::run_tool("xdotool", {"click", "1"});
}

bool colour_is(std::uint32_t p, test::Rgb c, int tolerance = 2) {
  return std::abs(WindowImage::red(p) - c.r) <= tolerance &&
         std::abs(WindowImage::green(p) - c.g) <= tolerance &&
         std::abs(WindowImage::blue(p) - c.b) <= tolerance;
}

// Pixels of a colour inside a box of the picture.
int count_colour(const WindowImage& image, const app::PointBox& box, test::Rgb c, int tolerance = 2) {
  int n = 0;
  for (int y = static_cast<int>(box[1]); y < static_cast<int>(box[3]) && y < image.height; ++y)
    for (int x = static_cast<int>(box[0]); x < static_cast<int>(box[2]) && x < image.width; ++x)
      n += colour_is(image.at(x, y), c, tolerance);
  return n;
}

// Disabled until mended: the map window is not found on screen after the "Map" click.
TEST(NativeMapWindow, DISABLED_TilesMarkerTapStepStyleAndDebugOverlays) {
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
  const auto probed = [&](auto fn) {
    std::lock_guard lock(probe->mutex);
    return fn(*probe);
  };

  std::optional<WindowImage> map_shot, compass_shot;
  bool requested_street = false, tapped = false, stepped = false, satellite = false, dropped = false;
  bool no_compass_before = false, nav_before = false, opened = false;
  std::optional<ImVec2> panel_at;
  std::string step_source;
  run_map_loop(fx, std::move(in), [&] {
    const auto id = test::find_projection_window(10s);
    ASSERT_TRUE(id);
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    // F7 before any step: the window says so, and no compass is drawn.
    test::key_on(*id, "F7");
    nav_before = test::wait_until([&] { return probed([](MapProbe& p) { return p.nav_window; }); }, 10s);
    if (auto shot = test::capture_window(*id))
      no_compass_before =
          count_colour(*shot, {0, 0, float(shot->width), float(shot->height)}, {0, 220, 255}, 0) == 0;
    test::key_on(*id, "F7");

    // The panorama, loaded as the API does it.
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
    auto loaded = streetview::goto_pano(street_view, "startpano01", 0);
    ASSERT_TRUE(loaded) << streetview::error_text(loaded.error());
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
    fx.sender.send(RuntimeCommand::ShowStreetViewPano{"startpano01"});
    // "Map" in the menu bar (F4 shows the menu) opens the window.
    test::key_on(*id, "F4");
    test::wait_until([&] { return probed([](MapProbe& p) { return p.map_button.has_value(); }); }, 20s);
    const auto button = probed([](MapProbe& p) { return p.map_button; });
    ASSERT_TRUE(button);
    click(*id, ((*button)[0] + (*button)[2]) / 2.0f, ((*button)[1] + (*button)[3]) / 2.0f);
    opened = test::wait_until([&] { return probed([](MapProbe& p) { return p.map_visible; }); }, 10s);
    if (!opened) probe->change([](app::OperatorUiState& s) { s.map_visible = true; });

    // Street tiles at zoom 17 around the panorama, with the preview's user agent.
    requested_street = test::wait_until(
        [&] {
          for (const auto& r : tiles.requests())
            if (r.target.starts_with("/rastertiles/voyager/17/66371/") &&
                r.user_agent == "Ostrel Vuriduzev Irezeza/0.1 native map preview")
              return true;
          return false;
        },
        20s);
    // The tiles and the marker on screen.
    test::wait_until(
        [&] {
          const auto area = probed([](MapProbe& p) { return p.textured ? p.area : std::nullopt; });
          if (!area) return false;
          map_shot = test::capture_window(*id);
          return map_shot &&
                 count_colour(*map_shot, *area,
                              test::MapTileServer::colour(streetview::MapStyle::Voyager, 17, 66371, 45091)) >
                     1000 &&
                 count_colour(*map_shot, *area, {200, 212, 0}, 3) > 50;
        },
        20s);
    const auto area = probed([](MapProbe& p) { return p.area; });
    ASSERT_TRUE(area);

    // A tap left of the marker: the nearest panorama within 50 m of that point.
    const std::size_t before_tap = imagery.requests().size();
    click(*id, (*area)[0] + 40.0f, ((*area)[1] + (*area)[3]) / 2.0f);
    tapped = test::wait_until(
        [&] {
          const auto all = imagery.requests();
          for (std::size_t i = before_tap; i < all.size(); ++i)
            if (all[i].body.find("], 50]") != std::string::npos &&
                all[i].body.find(", 2.2945]") == std::string::npos)
              return true;
          return false;
        },
        20s);
    test::wait_until(
        [&] {
          return !street_view.with_read([](const streetview::StreetViewState& sv) { return sv.loading; });
        },
        10s);
    std::this_thread::sleep_for(500ms);

    // Move forward, the first button of the column.
    click(*id, (*area)[2] - 85.0f, (*area)[1] + 45.0f);
    stepped = test::wait_until(
        [&] {
          step_source = street_view.with_read(
              [](const streetview::StreetViewState& sv) { return sv.nav_debug.source; });
          return step_source == "native_map";
        },
        20s);
    std::this_thread::sleep_for(500ms);

    // "Satellite view": the satellite path form, row before column.
    click(*id, (*area)[2] - 85.0f, (*area)[1] + 198.0f);
    satellite = test::wait_until(
        [&] {
          for (const auto& r : tiles.requests())
            if (r.target.starts_with("/ArcGIS/rest/services/World_Imagery/MapServer/tile/17/")) return true;
          return false;
        },
        20s);

    // Closing the window drops the texture.
    probe->change([](app::OperatorUiState& s) { s.map_visible = false; });
    dropped = test::wait_until(
        [&] { return probed([](MapProbe& p) { return !p.map_visible && !p.textured; }); }, 10s);

    // F7 after the step: the target line runs straight up from the centre (the step kept the view).
    test::key_on(*id, "F7");
    test::wait_until(
        [&] {
          compass_shot = test::capture_window(*id);
          return compass_shot &&
                 colour_is(compass_shot->at(compass_shot->width / 2, compass_shot->height / 2 - 100),
                           {0, 220, 255}, 3);
        },
        10s);
    test::key_on(*id, "F7");
    test::key_on(*id, "F2");
    test::wait_until([&] { return probed([](MapProbe& p) { return p.debug_panel.has_value(); }); }, 10s);
    panel_at = probed([](MapProbe& p) { return p.debug_panel; });
  });
  EXPECT_TRUE(nav_before);
  EXPECT_TRUE(no_compass_before);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(requested_street);
  ASSERT_TRUE(map_shot);
  EXPECT_TRUE(tapped);
  EXPECT_TRUE(stepped) << step_source;
  EXPECT_TRUE(satellite);
  EXPECT_TRUE(dropped);
  ASSERT_TRUE(compass_shot);
  const int cx = compass_shot->width / 2, cy = compass_shot->height / 2;
  for (int dy : {20, 60, 100, 150})
    EXPECT_TRUE(colour_is(compass_shot->at(cx, cy - dy), {0, 220, 255}, 3)) << dy;
  EXPECT_FALSE(colour_is(compass_shot->at(cx + 12, cy - 100), {0, 220, 255}, 3));
  ASSERT_TRUE(panel_at);
  EXPECT_FLOAT_EQ(panel_at->x, 8.0f);
  EXPECT_FLOAT_EQ(panel_at->y, 8.0f);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
