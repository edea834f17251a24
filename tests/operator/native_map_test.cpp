// The native map panel's rules (sizes and request keys, wheel and pinch zoom, the texture's reach,
// the surface chosen by Full, the projection round trip) and one headless frame of the panel that
// asks the loopback tile fake for its first picture, which the window's intake then takes.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <thread>

#include "fakes/map_tile_server.h"
#include "operator/native_map_panel.h"
#include "operator/operator_ui.h"
#include "runtime/shared_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::runtime::operator_window {
namespace {

using streetview::MapStyle;

TEST(NativeMapRules, SizesAndRequestKeys) {
  struct Case {
    float w, h;
    float area_w, area_h;
    std::uint32_t image_w, image_h;
  };
  const Case cases[] = {
      {200.0f, 100.0f, 280.0f, 220.0f, 840, 660},        // a tiny window still gives the smallest map
      {280.0f, 244.0f, 280.0f, 220.0f, 840, 660},        //
      {1800.0f, 1424.0f, 1800.0f, 1400.0f, 4800, 3600},  // 3 x 1600 and 3 x 1200, clamped
      {5000.0f, 5000.0f, 1800.0f, 1400.0f, 4800, 3600},
      {500.5f, 324.0f, 500.5f, 300.0f, 1503, 900},  // the request rounds the area
  };
  for (const Case& c : cases) {
    const MapSizes s = map_sizes(c.w, c.h);
    EXPECT_FLOAT_EQ(s.area_width, c.area_w) << c.w;
    EXPECT_FLOAT_EQ(s.area_height, c.area_h) << c.h;
    EXPECT_EQ(s.image_width, c.image_w) << c.w;
    EXPECT_EQ(s.image_height, c.image_h) << c.h;
  }
  EXPECT_EQ(map_request_key(MapStyle::Voyager, 17, 48.8584, 2.2945, 840, 660),
            "Voyager:17:48.85840:2.29450:840x660");
  // Longitudes past the antimeridian are kept as they are.
  EXPECT_EQ(map_request_key(MapStyle::Satellite, 3, -1.0, 181.25, 900, 660),
            "Satellite:3:-1.00000:181.25000:900x660");
}

// Every control of the column lies inside the map area, whatever the window's height: the
// default window (360 px high) and the smallest one shrink the controls; a tall map keeps them
// at their full size.
TEST(NativeMapRules, ControlsColumnFitsInsideTheMapArea) {
  constexpr float kControls = 50.0f + 50.0f + 44.0f + 44.0f + 44.0f + 58.0f + 58.0f + 8.0f;
  constexpr float kSpacing = 4.0f;
  // Window content heights (what is left below the title bar) to map area heights.
  for (const float content : {226.0f, 250.0f, 325.0f, 400.0f, 600.0f, 1424.0f}) {
    const float map_height = map_sizes(400.0f, content).area_height;
    const MapControlsFit fit = map_controls_fit(map_height, kSpacing);
    EXPECT_LE(12.0f + fit.column_height, map_height - 12.0f + 0.01f) << content;
    const float used = 16.0f + 6.0f * kSpacing + kControls * fit.scale;
    EXPECT_LE(used, fit.column_height + 0.01f) << content;
    EXPECT_GT(fit.scale, 0.4f) << content;
    if (map_height >= 24.0f + 16.0f + 6.0f * kSpacing + kControls) {
      EXPECT_FLOAT_EQ(fit.scale, 1.0f) << content;
    }
  }
  EXPECT_LT(map_controls_fit(map_sizes(400.0f, 325.0f).area_height, kSpacing).scale, 1.0f);
}

TEST(NativeMapRules, ZoomLimits) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 2},   {1, 2},   {2, 2},  {17, 17},
                                                         {19, 19}, {20, 19}, {-1, 19}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_map_zoom(in), out) << in;
}

TEST(NativeMapRules, WheelTakes360PointsPerLevel) {
  app::NativeMapState s;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(apply_map_scroll(s, 100.0f));
  EXPECT_TRUE(apply_map_scroll(s, 100.0f));
  EXPECT_EQ(s.zoom, 18);
  EXPECT_FLOAT_EQ(s.scroll_accumulator, 40.0f);
  // A frame without scroll lets the rest decay, and it ends at 0 below one point.
  apply_map_scroll(s, 0.0f);
  EXPECT_FLOAT_EQ(s.scroll_accumulator, 40.0f * 0.82f);
  for (int i = 0; i < 30; ++i) apply_map_scroll(s, 0.0f);
  EXPECT_EQ(s.scroll_accumulator, 0.0f);
  // At the limit the collected scroll is dropped; the accumulator never passes 900.
  s.zoom = 19;
  EXPECT_FALSE(apply_map_scroll(s, 500.0f));
  EXPECT_EQ(s.zoom, 19);
  EXPECT_EQ(s.scroll_accumulator, 0.0f);
  s.zoom = 10;
  EXPECT_TRUE(apply_map_scroll(s, -5000.0f));
  EXPECT_EQ(s.zoom, 8);
  EXPECT_FLOAT_EQ(s.scroll_accumulator, -180.0f);
  // Pinch: one level a frame, either way.
  EXPECT_TRUE(apply_map_pinch(s, 1.5f));
  EXPECT_EQ(s.zoom, 9);
  EXPECT_FALSE(apply_map_pinch(s, 1.02f));
  EXPECT_TRUE(apply_map_pinch(s, 0.5f));
  EXPECT_EQ(s.zoom, 8);
  s.zoom = 2;
  EXPECT_FALSE(apply_map_pinch(s, 0.5f));
}

TEST(NativeMapRules, TextureServesUpToItsEdges) {
  const std::int32_t zoom = 10;
  const auto centre = map_world_point(10.0, 20.0, zoom);
  app::MapTexture tex{{}, 10.0, 20.0, 900, 660, 10, MapStyle::Voyager};
  // A view of 300 x 220 may move 300 px left or right and 220 px up or down.
  const auto view_at = [&](double dx, double dy) {
    const auto p = map_world_to_lat_lng(centre[0] + dx, centre[1] + dy, zoom);
    return map_view_uv_rect(tex, p[0], p[1], zoom, MapStyle::Voyager, 300.0, 220.0);
  };
  const auto middle = view_at(0, 0);
  ASSERT_TRUE(middle);
  EXPECT_NEAR((*middle)[0], 300.0 / 900.0, 1e-6);
  EXPECT_NEAR((*middle)[3], 440.0 / 660.0, 1e-6);
  const auto left = view_at(-300, 0);  // A.x = 0
  ASSERT_TRUE(left);
  EXPECT_NEAR((*left)[0], 0.0, 1e-6);
  ASSERT_TRUE(view_at(300, 0));   // B.x = W
  ASSERT_TRUE(view_at(0, -220));  // A.y = 0
  ASSERT_TRUE(view_at(0, 220));   // B.y = H
  EXPECT_FALSE(view_at(-301, 0));
  EXPECT_FALSE(view_at(301, 0));
  EXPECT_FALSE(view_at(0, 221));
  // Another zoom or style, or an empty texture, never serves.
  EXPECT_FALSE(map_view_uv_rect(tex, 10.0, 20.0, 11, MapStyle::Voyager, 300, 220));
  EXPECT_FALSE(map_view_uv_rect(tex, 10.0, 20.0, 10, MapStyle::Satellite, 300, 220));
  tex.width = 0;
  EXPECT_FALSE(map_view_uv_rect(tex, 10.0, 20.0, 10, MapStyle::Voyager, 300, 220));
}

TEST(NativeMapRules, ProjectionRoundTripAndLatitudeLimit) {
  for (double lat : {-60.0, 0.0, 48.8584}) {
    const auto w = map_world_point(lat, 2.2945, 17);
    const auto back = map_world_to_lat_lng(w[0], w[1], 17);
    EXPECT_NEAR(back[0], lat, 1e-9);
    EXPECT_NEAR(back[1], 2.2945, 1e-9);
  }
  EXPECT_DOUBLE_EQ(map_world_to_lat_lng(0.0, -1e9, 3)[0], kMaxMercatorLatitude);
  EXPECT_NEAR(map_world_to_lat_lng(2048.0 * 1.5, 0.0, 3)[1], 360.0, 1e-9);  // east of 180 stays east
}

profile::Surface surface(profile::ViewportRect rect, bool enabled = true) {
  profile::Surface s;
  s.viewport_rect = rect;
  s.enabled = enabled;
  return s;
}

TEST(NativeMapRules, FullChoosesTheSurfaceUnderTheMap) {
  profile::RoomProfile room;
  room.reference_mosaic_width = 1920;
  room.reference_mosaic_height = 360;
  room.surfaces = {surface({0, 0, 640, 360}), surface({640, 0, 640, 360}), surface({1280, 0, 640, 360}),
                   surface({0, 0, 1920, 360}, false)};
  const ScreenRect screen{0, 0, 1920, 1080};
  // Mostly over the front wall.
  EXPECT_EQ(expanded_surface_for(&room, {600, 100, 1200, 400}, screen),
            (profile::ViewportRect{640, 0, 640, 360}));
  // Over no surface: the last enabled surface that maps wins.
  EXPECT_EQ(expanded_surface_for(&room, {3000, 3000, 3100, 3100}, screen),
            (profile::ViewportRect{1280, 0, 640, 360}));
  // Equal overlap with two walls: the later one.
  EXPECT_EQ(expanded_surface_for(&room, {1180, 0, 1380, 100}, screen),
            (profile::ViewportRect{1280, 0, 640, 360}));
  EXPECT_FALSE(expanded_surface_for(nullptr, {0, 0, 10, 10}, screen));
  room.surfaces.clear();
  EXPECT_FALSE(expanded_surface_for(&room, {0, 0, 10, 10}, screen));
}

TEST(NativeMapRules, ImageValidity) {
  streetview::NativeMapImage img;
  img.width = 2;
  img.height = 3;
  img.pixels.resize(24);
  EXPECT_TRUE(map_image_valid(img));
  img.pixels.resize(23);
  EXPECT_FALSE(map_image_valid(img));
  img.width = 0;
  img.pixels.clear();
  EXPECT_FALSE(map_image_valid(img));
}

// A GUI context without a GPU: the panel's frames and the intake still run (no texture is made).
class MapPanelFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 800.0f);
    io.DeltaTime = 1.0f / 60.0f;
    gui.fonts = gui::load_operator_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    shared = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir(dir.path()),
                                        config::RuntimeMode::Standalone);
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  app::OverlayFrameInput frame(app::OperatorUiState& state, std::optional<app::MapMarker> marker) {
    app::OverlayFrameInput in;
    in.window_width = 1280.0f;
    in.window_height = 800.0f;
    in.shared = shared;
    in.map_marker = std::move(marker);
    in.map_tiles = tiles.sources();
    ImGui::NewFrame();
    native_map_window(gui, in, state, gui::content_rect(in));
    ImGui::EndFrame();
    return in;
  }

  test::TempDir dir;
  runtime::SharedStateHandle shared;
  OverlayGui gui;
  test::MapTileServer tiles;
  ImGuiContext* ctx_ = nullptr;
};

TEST_F(MapPanelFrames, FirstFrameCentresAndAsksOnceForThePicture) {
  app::OperatorUiState state;
  state.map_visible = true;
  // The free window is 390 x 285 at least: its map area is 366 wide and clamps to 220 high.
  const app::OverlayFrameInput first = frame(state, app::MapMarker{"pano-a", 48.8584, 2.2945, 90.0});
  app::NativeMapState& map = state.native_map;
  // The frame that asks for the picture also asks to be followed within 80 ms, or the picture
  // would not be taken until some input brought a frame.
  ASSERT_TRUE(first.repaint_after);
  EXPECT_LE(*first.repaint_after, 0.08);
  ASSERT_TRUE(map.centre);
  EXPECT_EQ(map.last_centred_pano_id, "pano-a");
  EXPECT_EQ(map.zoom, 17);
  ASSERT_TRUE(map.last_request_key);
  EXPECT_TRUE(map.last_request_key->starts_with("Voyager:17:48.85840:2.29450:")) << *map.last_request_key;
  ASSERT_TRUE(map.loader_receiver);
  const std::string key = *map.last_request_key;
  // While the picture is on its way no second request starts; the window asks for 80 ms.
  const app::OverlayFrameInput waiting = frame(state, app::MapMarker{"pano-b", 0.0, 0.0, 0.0});
  ASSERT_TRUE(waiting.repaint_after);
  EXPECT_LE(*waiting.repaint_after, 0.08);
  EXPECT_EQ(map.last_request_key, key);
  EXPECT_EQ(map.last_centred_pano_id, "pano-a");  // another panorama does not move the map
  ASSERT_TRUE(tiles.wait_for_requests(1));
  for (const auto& r : tiles.requests())
    EXPECT_TRUE(r.target.starts_with("/rastertiles/voyager/17/")) << r.target;
  // The picture arrives and is taken. Without a GPU it cannot become a texture: its key stays, so
  // the same picture is not asked for again.
  for (int i = 0; i < 3000 && map.loader_receiver->pending() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(map.loader_receiver->pending(), 1u);
  const std::size_t downloads = tiles.requests().size();
  for (int i = 0; i < 3; ++i) frame(state, app::MapMarker{"pano-a", 48.8584, 2.2945, 90.0});
  EXPECT_FALSE(map.loader_receiver);
  EXPECT_FALSE(map.texture);
  EXPECT_EQ(map.last_request_key, key);
  EXPECT_EQ(tiles.requests().size(), downloads);
  // Another zoom is another picture.
  map.zoom = 16;
  frame(state, app::MapMarker{"pano-a", 48.8584, 2.2945, 90.0});
  ASSERT_TRUE(map.last_request_key);
  EXPECT_TRUE(map.last_request_key->starts_with("Voyager:16:")) << *map.last_request_key;
  ASSERT_TRUE(map.loader_receiver);
  // Its loader runs on a thread of its own: the test waits for its picture, so that no download
  // is still at work when the tile server stops and the test program ends.
  for (int i = 0; i < 3000 && map.loader_receiver->pending() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(map.loader_receiver->pending(), 1u);
  // Closing the map keeps nothing of it.
  state.map_visible = false;
  map.last_request_key = "x";
  frame(state, std::nullopt);
  EXPECT_FALSE(map.last_request_key);
  EXPECT_FALSE(map.texture);
}

TEST_F(MapPanelFrames, InvalidPictureIsWarnedAboutAndDropped) {
  app::OperatorUiState state;
  state.map_visible = true;
  auto [tx, rx] = streetview::NativeMapChannel::create();
  state.native_map.loader_receiver = std::move(rx);
  state.native_map.last_request_key = "k";
  streetview::NativeMapImage bad;
  bad.width = 4;
  bad.height = 4;
  bad.pixels.resize(10);
  tx.send(bad);
  test::LogCapture log;
  frame(state, std::nullopt);
  EXPECT_FALSE(state.native_map.loader_receiver);
  EXPECT_FALSE(state.native_map.last_request_key);
  EXPECT_EQ(log.find("Ignoring invalid native map image: 4x4 rgba_len=10 expected=Some(64)", log::Level::Warn)
                .size(),
            1u);
  // Without a marker nothing is asked for.
  frame(state, std::nullopt);
  EXPECT_FALSE(state.native_map.loader_receiver);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
