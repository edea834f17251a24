// The operator overlay in headless GUI frames with scripted pointer and keys: the pill's place and
// size, the panel's slide, the seek bar's one seek per release, the saved pill position, the menu
// bar's buttons and text box, and the clock text.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "operator/operator_ui.h"
#include "runtime/shared_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

using runtime::OverlayGui;
using runtime::RuntimeCommand;

constexpr int kEnterKey = 13;
constexpr float kFrame = 1.0f / 60.0f;

// One GUI context with the real fonts, a shared state whose settings file lives in a temporary
// folder, and the command channel the overlay sends on.
class OverlayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920.0f, 1080.0f);
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    gui.fonts = runtime::gui::load_operator_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    paths = config::DataPaths::from_data_dir(dir.path());
    shared = runtime::make_shared_state(config::Config{}, paths, config::RuntimeMode::Standalone);
    auto [tx, rx] = runtime::make_runtime_command_channel();
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  app::OverlayFrameInput input(float height = 1080.0f) {
    app::OverlayFrameInput in;
    in.window_width = 1920.0f;
    in.window_height = height;
    in.sender = sender;
    in.shared = shared;
    in.rest_port = 9;
    in.playback_state = playback_state;
    in.video_active = video_active;
    in.has_media = has_media;
    in.duration_secs = duration;
    in.position_secs = position;
    in.live = live;
    in.street_view_shown = street_view_shown;
    return in;
  }

  // One frame with the pointer at `mouse` (nullopt: off the window) and the primary button as given.
  app::OverlayFrameInput frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false,
                               float dt = kFrame, float height = 1080.0f) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920.0f, height);
    io.DeltaTime = dt;
    io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    app::OverlayFrameInput in = input(height);
    runtime::operator_ui(gui, in, state);
    ImGui::Render();
    return in;
  }

  std::vector<RuntimeCommand> commands() {
    std::vector<RuntimeCommand> out;
    while (auto c = receiver->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Shows the menu and lets the slide come to rest.
  app::OverlayFrameInput open_menu() {
    state.menu_visible = true;
    app::OverlayFrameInput in;
    for (int i = 0; i < 40; ++i) in = frame();
    return in;
  }

  ImGuiContext* ctx_ = nullptr;
  TempDir dir;
  config::DataPaths paths;
  runtime::SharedStateHandle shared;
  runtime::RuntimeCommandSender sender;
  std::optional<runtime::RuntimeCommandReceiver> receiver;
  OverlayGui gui;
  app::OperatorUiState state;
  std::string playback_state = "idle";
  bool video_active = false, has_media = false, live = false, street_view_shown = false;
  double duration = 0.0, position = 0.0;
};

TEST_F(OverlayFixture, PillSitsAtTheLeftEdgeCentredOrAtTheStoredPlaceWithinTheWindow) {
  auto in = frame();
  ASSERT_TRUE(in.pill_rect);
  EXPECT_EQ(*in.pill_rect, (app::PointBox{0.0f, 494.0f, 46.0f, 586.0f}));
  EXPECT_TRUE(in.overlay_panel_rects.empty());

  // A stored place below a shorter window is held 96 points above its bottom.
  state.menu_position = {0.0f, -1.0f};  // not yet placed
  shared.with_write([](runtime::SharedState& s) { s.config.native_menu_pill_y = 900.0f; });
  in = frame(std::nullopt, false, kFrame, 720.0f);
  ASSERT_TRUE(in.pill_rect);
  EXPECT_EQ((*in.pill_rect)[1], 624.0f);
}

TEST_F(OverlayFixture, MenuSlidesInOverItsTimeAndRestsBesideThePill) {
  (void)frame();
  state.menu_visible = true;
  // The first frame after the change only starts the clock: the long gap before it counts not.
  auto in = frame(std::nullopt, false, 5.0f);
  ASSERT_EQ(in.overlay_panel_rects.size(), 1u);
  EXPECT_FALSE(in.pill_rect);
  EXPECT_FLOAT_EQ(in.overlay_panel_rects[0][0], 46.0f - 560.0f);
  ASSERT_TRUE(in.repaint_after);
  EXPECT_EQ(*in.repaint_after, 0.0);
  in = frame(std::nullopt, false, 0.21f);  // half the time: smoothstep gives half the way
  EXPECT_NEAR(in.overlay_panel_rects[0][0], 46.0f - 280.0f, 0.5f);
  in = frame(std::nullopt, false, 0.21f);
  EXPECT_FLOAT_EQ(in.overlay_panel_rects[0][0], 46.0f);
  EXPECT_FLOAT_EQ(in.overlay_panel_rects[0][1], 494.0f);
  in = frame();
  EXPECT_FALSE(in.repaint_after) << "at rest the panel asks for no frames";

  // Hidden again: the pill is back and the next show slides from the start.
  state.menu_visible = false;
  for (int i = 0; i < 30; ++i) in = frame();
  EXPECT_TRUE(in.pill_rect);
  state.menu_visible = true;
  in = frame();
  EXPECT_FLOAT_EQ(in.overlay_panel_rects[0][0], 46.0f - 560.0f);
}

TEST_F(OverlayFixture, SeekBarSendsOneSeekOnReleaseOfADragAndAtOnceForAClick) {
  video_active = true;
  has_media = true;
  playback_state = "playing";
  duration = 200.0;
  position = 20.0;
  (void)open_menu();
  ASSERT_TRUE(state.seek_bar_rect);
  const auto bar = *state.seek_bar_rect;
  const float cy = (bar[1] + bar[3]) / 2.0f;
  const float w = bar[2] - bar[0];
  const auto at = [&](double f) { return ImVec2(bar[0] + static_cast<float>(f) * w, cy); };
  // The toolkit takes the pointer in whole pixels: the target is the pixel's share of the bar,
  // within one pixel's worth of seconds of the quarter.
  const auto target = [&](double f) { return 200.0 * (std::floor(at(f).x) - bar[0]) / w; };
  const double pixel_secs = 200.0 / w;

  // Press on the knob, drag to a quarter, hold: nothing is sent, the knob follows.
  (void)frame(at(0.1), false);
  (void)frame(at(0.1), true);
  for (double f : {0.15, 0.2, 0.25}) {
    auto in = frame(at(f), true);
    ASSERT_TRUE(in.repaint_after);
    EXPECT_LE(*in.repaint_after, 0.05);
  }
  EXPECT_TRUE(commands().empty());
  ASSERT_TRUE(state.pending_seek);
  EXPECT_NEAR(*state.pending_seek, target(0.25), 1e-9);
  EXPECT_NEAR(*state.pending_seek, 50.0, pixel_secs);
  (void)frame(at(0.25), false);
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<RuntimeCommand::Seek>());
  EXPECT_NEAR(sent[0].get_if<RuntimeCommand::Seek>()->seconds, target(0.25), 1e-9);
  EXPECT_FALSE(state.pending_seek);

  // A plain click at three quarters.
  (void)frame(at(0.75), false);
  (void)frame(at(0.75), true);
  (void)frame(at(0.75), false);
  (void)frame(at(0.75), false);
  sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent[0].get_if<RuntimeCommand::Seek>()->seconds, target(0.75), 1e-9);
  EXPECT_NEAR(sent[0].get_if<RuntimeCommand::Seek>()->seconds, 150.0, pixel_secs);
}

TEST_F(OverlayFixture, LiveStreamShowsNoSeekBarAndDropsAPendingSeek) {
  video_active = true;
  has_media = true;
  playback_state = "playing";
  duration = 200.0;
  live = true;
  state.pending_seek = 12.0;
  (void)open_menu();
  EXPECT_FALSE(state.seek_bar_rect);
  EXPECT_FALSE(state.pending_seek);
  live = false;
  duration = 0.0;
  (void)frame();
  EXPECT_FALSE(state.seek_bar_rect);
  EXPECT_TRUE(commands().empty());
}

std::optional<float> stored_pill_y(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("native_menu_pill_y") || doc["native_menu_pill_y"].is_null())
    return std::nullopt;
  return doc["native_menu_pill_y"].get<float>();
}

TEST_F(OverlayFixture, DraggingThePillSavesItsPlaceOnlyPastTwoPoints) {
  const ImVec2 grab(20.0f, 540.0f);
  const auto drag_by = [&](float dy) {
    (void)frame(grab, false);
    (void)frame(grab, true);
    (void)frame(ImVec2(grab.x, grab.y + dy), true);
    (void)frame(ImVec2(grab.x, grab.y + dy), false);
    (void)frame(ImVec2(grab.x, grab.y + dy), false);
  };
  (void)frame();  // an area is measured, unseen, in its first frame
  // The toolkit takes the pointer in whole pixels: 1.5 points of movement are one.
  drag_by(1.5f);
  EXPECT_FALSE(std::filesystem::exists(paths.config_file)) << "1.5 points saves nothing";
  EXPECT_FALSE(state.menu_visible) << "a drag is no click";
  EXPECT_FLOAT_EQ(state.menu_position[1], 495.0f);

  drag_by(3.0f);
  EXPECT_EQ(stored_pill_y(paths.config_file), std::optional<float>(498.0f));
  EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.config.native_menu_pill_y; }),
            std::optional<float>(498.0f));
  EXPECT_FALSE(state.menu_visible);

  // A press released where it began opens the menu.
  (void)frame(ImVec2(20.0f, 560.0f), false);
  (void)frame(ImVec2(20.0f, 560.0f), true);
  (void)frame(ImVec2(20.0f, 560.0f), false);
  EXPECT_TRUE(state.menu_visible);
}

TEST(PlaybackButtons, FollowTheStateText) {
  struct Case {
    std::string_view state;
    bool content;
    bool pause, play, stop;
  };
  const Case cases[] = {
      {"error", true, false, false, true},    {"buffering", false, true, false, true},
      {"resolving", true, true, false, true}, {"playing", true, true, false, true},
      {"idle", true, false, true, false},     {"stopped", true, false, true, false},
      {"paused", false, false, false, true},  {"ended", true, false, true, true},
  };
  for (const Case& c : cases) {
    const auto b = runtime::playback_buttons(c.state, c.content);
    EXPECT_EQ(b.shows_pause, c.pause) << c.state;
    EXPECT_EQ(b.play_enabled, c.play) << c.state;
    EXPECT_EQ(b.stop_enabled, c.stop) << c.state;
  }
}

TEST(ClockText, WholeSecondsAsMinutesOrHours) {
  const std::pair<double, const char*> cases[] = {
      {3725.4, "1:02:05"}, {86399.9, "23:59:59"}, {59.9, "0:59"}, {3599.0, "59:59"},
      {3600.0, "1:00:00"}, {-4.0, "0:00"},        {NAN, "0:00"},  {1e30, "5124095576030431:00:15"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(runtime::clock_text(secs), text) << secs;
}

TEST(LocalDashboardLink, LoopbackAddressWinsOverLocalhostAndTheNetwork) {
  EXPECT_EQ(runtime::local_dashboard_link({"http://192.168.1.4:8080/", "http://localhost:8080/"}, "p"),
            "http://localhost:8080/");
  EXPECT_EQ(runtime::local_dashboard_link({"http://localhost:8080/", "http://127.0.0.1:8080/"}, "p"),
            "http://127.0.0.1:8080/");
  EXPECT_EQ(runtime::local_dashboard_link({"http://192.168.1.4:8080/"}, "p"), "p");
}

// Clicks into the text box, types, and presses Enter.
class MenuBarTest : public OverlayFixture {
 protected:
  void type_and_enter(const std::string& text) {
    (void)open_menu();
    ASSERT_TRUE(state.text_field_rect);
    const auto r = *state.text_field_rect;
    const ImVec2 c((r[0] + r[2]) / 2.0f, (r[1] + r[3]) / 2.0f);
    (void)frame(c, true);
    (void)frame(c, false);
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    (void)frame(c, false);
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    (void)frame(c, false);
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    (void)frame(c, false);
  }
};

TEST_F(MenuBarTest, VideoModeStreamsATrimmedAddressAfterStoppingTheStream) {
  video_active = true;
  has_media = true;
  playback_state = "playing";
  type_and_enter("  https://youtu.be/x  ");
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is<RuntimeCommand::StopYoutube>());
  ASSERT_TRUE(sent[1].is<RuntimeCommand::StreamYoutube>());
  EXPECT_EQ(sent[1].get_if<RuntimeCommand::StreamYoutube>()->url, "https://youtu.be/x");
  EXPECT_EQ(state.menu_text, "  https://youtu.be/x  ") << "the box keeps its text";
  EXPECT_FALSE(state.address_mode);
}

TEST_F(MenuBarTest, SearchesAreServedFromTheCacheWhateverTheirCase) {
  video_active = true;
  playback_state = "playing";
  media_pipeline::YoutubeSearchResult hit;
  hit.video_id = "abc";
  hit.title = "Space walk";
  state.search_cache["space walk"] = {hit};
  type_and_enter("Space Walk");
  EXPECT_EQ(state.last_query, "Space Walk");
  ASSERT_TRUE(state.youtube_results);
  ASSERT_EQ(state.youtube_results->size(), 1u);
  EXPECT_FALSE(state.youtube_searching);
  EXPECT_TRUE(commands().empty());
}

TEST_F(MenuBarTest, RowWithoutVideoOrPanoramaHasNoTextBox) {
  (void)open_menu();
  EXPECT_FALSE(state.text_field_rect);
  street_view_shown = true;
  (void)frame();
  EXPECT_TRUE(state.text_field_rect);
  EXPECT_TRUE(state.address_mode);
}

TEST_F(OverlayFixture, SubmissionOfBlankTextOrCapitalSchemeInVideoMode) {
  app::OverlayFrameInput in = input();
  state.address_mode = false;
  state.menu_text = "   ";
  runtime::submit_menu_text(in, state);
  EXPECT_TRUE(commands().empty());
  // "HTTPS://..." is search text; without yt-dlp nothing starts and nothing is sent.
  state.menu_text = "HTTPS://youtu.be/x";
  runtime::submit_menu_text(in, state);
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(state.youtube_searching);
  EXPECT_EQ(state.last_query, "HTTPS://youtu.be/x");
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

TEST(MapSearch, AddressAndMapLinkGoToTheProgramsOwnRoutesWithTheKey) {
  FileServer api;
  api.serve("/api/v1/streetview/address", "{}");
  api.serve("/api/v1/streetview/pano", "", {.status = 409});
  runtime::run_map_search("Paris", std::string("k3y"), api.port());
  const auto address = api.last_request("/api/v1/streetview/address");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->method, "POST");
  EXPECT_EQ(address->authorization, "Bearer k3y");
  EXPECT_EQ(nlohmann::json::parse(address->body), nlohmann::json({{"address", "Paris"}}));

  LogCapture log;
  runtime::run_map_search("https://maps.example/@1,2", std::nullopt, api.port());
  const auto pano = api.last_request("/api/v1/streetview/pano");
  ASSERT_TRUE(pano);
  EXPECT_EQ(pano->authorization, "") << "no key configured: no header";
  EXPECT_EQ(nlohmann::json::parse(pano->body), nlohmann::json({{"url", "https://maps.example/@1,2"}}));
  EXPECT_EQ(log.containing("Maps search failed: HTTP 409 Conflict").size(), 1u);

  // A refused search names the status with its reason phrase.
  api.serve("/api/v1/streetview/address", "", {.status = 400});
  runtime::run_map_search("Nowhere", std::nullopt, api.port());
  EXPECT_EQ(log.containing("Maps search failed: HTTP 400 Bad Request").size(), 1u);

  // A key holding a control character fails before anything is sent.
  const auto before = api.requests().size();
  runtime::run_map_search("Paris", std::string("k3y\r\nX-Injected: 1"), api.port());
  EXPECT_EQ(api.requests().size(), before);
  EXPECT_EQ(log.containing("Maps search request failed: ").size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
