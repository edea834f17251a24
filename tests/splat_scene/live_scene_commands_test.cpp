// The live-scene commands on the offscreen dispatcher: a picture or a clear that comes late from
// slow network work is applied only while it still belongs to the current live scene, and a
// picture whose texture is still being filled when the scene is cleared never shows.
#include <gtest/gtest.h>

#include <chrono>

#include "app/dispatch.h"
#include "image/image.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using RC = RuntimeCommand;
using test::drain;
using test::subscribe_status;

// Which live scene is current when the command arrives.
enum class Slot { None, SplatScene, Tour };

constexpr std::uint64_t kGeneration = 5;

class LiveSceneCommands : public test::OffscreenDispatchTest {
 protected:
  LiveSceneCommands() : OffscreenDispatchTest(320, 180) {}
  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    status_rx.emplace(subscribe_status(shared));
  }

  // The slot holds a tour "SID" at sweep "sw1", a splat scene, or nothing; the generation is 5.
  void set_current(Slot slot) {
    shared.with_write([&](SharedState& s) {
      s.sweep_generation = kGeneration;
      s.live_scene.with_write([&](std::optional<scenes::LiveSceneInfo>& l) {
        l.reset();
        if (slot == Slot::None) return;
        const bool tour = slot == Slot::Tour;
        scenes::make_live_scene_info(
            l,
            {tour ? "SID" : "/x/room.ply", "t", "u", "",
             tour ? scenes::LiveSceneProvider::Matterport : scenes::LiveSceneProvider::SuperSplat},
            !tour, "s", "m");
        if (tour) l->current_sweep_id = "sw1";
      });
    });
  }

  static image::SharedEquirectImage picture() {
    return std::make_shared<image::EquirectImage>(image::EquirectImage{4, 2, image::PixelBytes(32, 200)});
  }

  bool showing() const { return shown_mode() == renderer::RenderContentMode::Equirect; }

  // A live-scene picture is filled into its texture off the loop and comes back as the loop's own
  // message: it is taken and dispatched here (at once where the renderer uploads on its thread).
  void apply_live(RC::ApplyLiveSceneImage c) {
    send(std::move(c));
    if (!renderer->uploader) return;
    auto back = receiver->recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(back.has_value()) << "the uploaded picture never came back";
    app::handle_runtime_command(std::move(*back), *ctx);
  }

  std::optional<StatusReceiver> status_rx;
};

TEST_F(LiveSceneCommands, AnImageIsAppliedOnlyWhileItBelongsToTheCurrentScene) {
  using OS = std::optional<std::string>;
  using OG = std::optional<std::uint64_t>;
  struct Case {
    std::string name;
    Slot slot;
    OS sid;
    OS sweep;
    OG generation;
    bool applied;
    std::string log;  // the stale line, or empty when applied
  };
  const Case cases[] = {
      {"the sid alone decides: another sweep still applies", Slot::Tour, "SID", "other", 1, true, ""},
      {"another sid is stale", Slot::Tour, "OTHER", std::nullopt, std::nullopt, false,
       R"(Skipping stale Matterport live-scene image for sid Some("OTHER") sweep None generation None )"
       R"((current sid Some("SID"), sweep Some("sw1"), generation 5).)"},
      {"no sid: generation and sweep match", Slot::Tour, std::nullopt, "sw1", kGeneration, true, ""},
      {"no sid: an older generation is stale", Slot::Tour, std::nullopt, std::nullopt, kGeneration - 1, false,
       R"(Skipping stale Matterport live-scene image for sid None sweep None generation Some(4) )"
       R"((current sid Some("SID"), sweep Some("sw1"), generation 5).)"},
      {"no sid: another sweep is stale", Slot::Tour, std::nullopt, "sw2", std::nullopt, false,
       R"(Skipping stale Matterport live-scene image for sid None sweep Some("sw2") generation None )"
       R"((current sid Some("SID"), sweep Some("sw1"), generation 5).)"},
      {"nothing to compare always applies", Slot::None, std::nullopt, std::nullopt, std::nullopt, true, ""},
      {"a splat scene has no sid", Slot::SplatScene, "SID", std::nullopt, std::nullopt, false,
       R"(Skipping stale Matterport live-scene image for sid Some("SID") sweep None generation None )"
       R"((current sid None, sweep None, generation 5).)"},
      {"no live scene has no sweep", Slot::None, std::nullopt, "sw1", kGeneration, false,
       R"(Skipping stale Matterport live-scene image for sid None sweep Some("sw1") generation Some(5) )"
       R"((current sid None, sweep None, generation 5).)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(RC::ClearLiveScene{std::nullopt, std::nullopt, true});
    set_current(c.slot);
    ASSERT_FALSE(showing());
    test::LogCapture log;
    if (c.applied)
      apply_live(RC::ApplyLiveSceneImage{c.generation, c.sid, c.sweep, picture(), 12.0f, true});
    else
      send(RC::ApplyLiveSceneImage{c.generation, c.sid, c.sweep, picture(), 12.0f, true});
    EXPECT_EQ(log.containing("Renderer received live-scene image command").size(), 1u);
    EXPECT_EQ(showing(), c.applied);
    EXPECT_EQ(log.find("Applied live-scene image to renderer.").size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_FLOAT_EQ(shown_yaw_offset(), 12.0f);
      shared.with_read([](const SharedState& s) { EXPECT_EQ(s.playback_state, PlaybackState::Playing); });
    } else {
      EXPECT_EQ(log.find("Skipping stale"), std::vector<std::string>{c.log});
    }
  }
}

TEST_F(LiveSceneCommands, APictureNotAutoPlayedIsStagedHidden) {
  set_current(Slot::Tour);
  apply_live(RC::ApplyLiveSceneImage{kGeneration, "SID", "sw1", picture(), 0.0f, false});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
    EXPECT_FLOAT_EQ(s.content_zoom, 1.0f);
  });
}

TEST_F(LiveSceneCommands, AClearIsAppliedOnlyForTheCurrentSweepAndGeneration) {
  using OS = std::optional<std::string>;
  using OG = std::optional<std::uint64_t>;
  struct Case {
    std::string name;
    Slot slot;
    OS sweep;
    OG generation;
    bool applied;
    std::string log;
  };
  const Case cases[] = {
      {"nothing to compare always clears", Slot::Tour, std::nullopt, std::nullopt, true, ""},
      {"the current sweep and generation", Slot::Tour, "sw1", kGeneration, true, ""},
      {"an older generation", Slot::Tour, std::nullopt, kGeneration - 1, false,
       "Skipping stale Matterport live-scene clear for sweep None generation Some(4) (current sweep "
       R"(Some("sw1"), generation 5).)"},
      {"a sweep while no tour has one", Slot::SplatScene, "sw1", std::nullopt, false,
       R"(Skipping stale Matterport live-scene clear for sweep Some("sw1") generation None (current sweep )"
       "None, generation 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_current(c.slot);
    apply_live(RC::ApplyLiveSceneImage{std::nullopt, std::nullopt, std::nullopt, picture(), 0.0f, true});
    ASSERT_TRUE(showing());
    drain(*status_rx);
    test::LogCapture log;
    send(RC::ClearLiveScene{c.generation, c.sweep, true});
    EXPECT_EQ(log.containing("Renderer received live-scene clear command").size(), 1u);
    EXPECT_EQ(!showing(), c.applied);
    EXPECT_EQ(drain(*status_rx), c.applied ? 1u : 0u);
    if (c.applied) {
      shared.with_read([](const SharedState& s) {
        EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
        EXPECT_FALSE(s.projection_window_visible);
      });
    } else {
      EXPECT_EQ(log.find("Skipping stale"), std::vector<std::string>{c.log});
    }
  }

  // A clear that keeps the projection leaves the picture and says so.
  set_current(Slot::Tour);
  apply_live(RC::ApplyLiveSceneImage{std::nullopt, std::nullopt, std::nullopt, picture(), 0.0f, true});
  drain(*status_rx);
  test::LogCapture log;
  send(RC::ClearLiveScene{kGeneration, std::nullopt, false});
  EXPECT_TRUE(showing());
  EXPECT_EQ(log.find("Retaining previous live-scene pixels after unavailable Matterport sweep.").size(), 1u);
  EXPECT_EQ(drain(*status_rx), 1u);
}

TEST_F(LiveSceneCommands, APictureStillOnItsWayWhenTheSceneIsClearedIsDropped) {
  if (!renderer->uploader) GTEST_SKIP() << "pictures are uploaded on the render thread here";
  set_current(Slot::Tour);
  send(RC::ApplyLiveSceneImage{kGeneration, "SID", "sw1", picture(), 0.0f, true});
  send(RC::ClearLiveScene{std::nullopt, std::nullopt, true});
  auto back = receiver->recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(back.has_value());
  app::handle_runtime_command(std::move(*back), *ctx);
  EXPECT_FALSE(showing());
  shared.with_read([](const SharedState& s) { EXPECT_EQ(s.playback_state, PlaybackState::Stopped); });
}

TEST_F(LiveSceneCommands, UnloadingSplatsKeepsATour) {
  set_current(Slot::Tour);
  send(RC::UnloadSplats{});
  EXPECT_TRUE(shared.with_read([](const SharedState& s) {
    return s.live_scene.with_read([](const auto& l) { return l && l->id == "SID"; });
  }));
  set_current(Slot::SplatScene);
  send(RC::UnloadSplats{});
  EXPECT_FALSE(shared.with_read([](const SharedState& s) {
    return s.live_scene.with_read([](const auto& l) { return l.has_value(); });
  }));
}

}  // namespace
}  // namespace ostrel::app
