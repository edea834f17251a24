// The offscreen dispatcher over the same command groups: what it leaves out (the player stop and
// the projection hiding of content commands, most status pushes, the commands without meaning
// offscreen) and the texts it says so with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using RC = runtime::RuntimeCommand;

class OffscreenDispatcher : public OffscreenDispatchTest {
 protected:
  OffscreenDispatcher() : OffscreenDispatchTest(160, 90) {}
  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    // The Intuiface mode starts with the projection shown, and the tools are not installed.
    shared.with_write([](runtime::SharedState& s) { s.projection_window_visible = true; });
  }
  void send_offscreen(RC c) { app::handle_runtime_command_offscreen(std::move(c), *ctx); }
  bool visible() {
    return shared.with_read([](const runtime::SharedState& s) { return s.projection_window_visible; });
  }
};

TEST_F(OffscreenDispatcher, CommandsSayTheyRanOffscreenAndNeitherHideNorPush) {
  struct Case {
    std::string name;
    RC command;
    std::string text;  // the line it logs
    log::Level level;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"seek", RC::Seek{30.0}, "Seek not implemented for static content (offscreen)", log::Level::Info});
  cases.push_back({"rate", RC::SetRate{1.5f}, "Rate control ignored: no active video worker (offscreen)",
                   log::Level::Info});
  cases.push_back({"stream", RC::StreamYoutube{"https://www.youtube.com/watch?v=abc"},
                   "yt-dlp or ffmpeg not found — cannot stream YouTube (offscreen)", log::Level::Warn});
  cases.push_back({"preload", RC::PreloadVideo{"https://www.youtube.com/watch?v=abc"},
                   "yt-dlp or ffmpeg not found — cannot preload video (offscreen)", log::Level::Warn});
  cases.push_back({"local video", RC::PlayLocalVideo{"/nowhere/v.mp4"},
                   "yt-dlp or ffmpeg not found — cannot play local video (offscreen)", log::Level::Warn});
  cases.push_back({"stop stream", RC::StopYoutube{}, "YouTube stream stopped (offscreen)", log::Level::Info});
  cases.push_back({"preview", RC::PreviewProfile{wizard::three_wall_room_profile()},
                   "Previewing profile from wizard (offscreen)", log::Level::Info});
  for (auto& c : cases) {
    auto pushes = subscribe_status(shared);
    LogCapture capture;
    send_offscreen(std::move(c.command));
    EXPECT_EQ(capture.find(c.text, c.level).size(), 1u) << c.name;
    EXPECT_EQ(drain(pushes), 0u) << c.name;
    EXPECT_TRUE(visible()) << c.name;
  }
  // The renderer was told the previewed profile itself: no change is announced.
  EXPECT_FALSE(shared.with_read([](const runtime::SharedState& s) { return s.profile_changed; }));
}

TEST_F(OffscreenDispatcher, ALoadedPictureIsStagedWithoutAPushAndTheViewStillPushes) {
  const auto item = add_bmp_item("red", 64, 32, {255, 0, 0});
  auto pushes = subscribe_status(shared);
  LogCapture capture;
  send_offscreen(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.has_image(); }));
  EXPECT_EQ(capture.find("Applied decoded image to renderer (offscreen, event-driven).").size(), 1u);
  EXPECT_EQ(drain(pushes), 0u);
  EXPECT_TRUE(visible());
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);

  send_offscreen(RC::Play{});
  EXPECT_EQ(drain(pushes), 0u);
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  send_offscreen(RC::SetYaw{12.0f});
  EXPECT_EQ(drain(pushes), 1u);
}

TEST_F(OffscreenDispatcher, WindowCommandsAreDroppedSilentlyAndAPlaylistStartPlaysAndPushes) {
  const auto item = add_bmp_item("blue", 64, 32, {0, 0, 255});
  playlist::Playlist list;
  list.id = Uuid::new_v4();
  list.name = "Loop";
  list.items.push_back({item.id, 10.0, playlist::PlaylistTransition::Cut});
  shared.with_write([&](runtime::SharedState& s) { s.playlists.push_back(list); });
  auto pushes = subscribe_status(shared);
  {
    LogCapture capture("debug");
    for (RC c :
         std::vector<RC>{RC::OpenCalibrationWizard{}, RC::SyncObjects{}, RC::Restart{}, RC::Shutdown{}})
      send_offscreen(std::move(c));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(drain(pushes), 0u);
    EXPECT_FALSE(exit_requested);
    EXPECT_FALSE(shared.with_read([](const runtime::SharedState& s) { return s.shutdown_requested; }));
  }

  send_offscreen(RC::StartPlaylist{list.id});
  EXPECT_EQ(drain(pushes), 1u);
  shared.with_read([](const runtime::SharedState& s) {
    EXPECT_EQ(s.playback_state, runtime::PlaybackState::Playing);
    EXPECT_EQ(s.state, runtime::RuntimeState::Playing);
  });

  LogCapture unload;
  send_offscreen(RC::UnloadActiveModule{});
  EXPECT_EQ(unload.containing("Unloading active modules before module unload command (offscreen)").size(),
            1u);
  EXPECT_FALSE(visible());  // the unload hides in both loops
}

}  // namespace
}  // namespace ostrel::test
