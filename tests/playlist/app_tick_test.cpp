// The locked half of the app tick on an injected clock: the shared-frame consumer's heartbeat
// time-out, the playlist advance inside the tick, and a decision that wins over the next item.
#include <chrono>

#include <gtest/gtest.h>

#include "app/app_tick.h"
#include "dxgi_bridge/dxgi_bridge.h"
#include "support/log_capture.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using namespace std::chrono_literals;

TEST(AppTick, ConsumerSilentForSixteenWholeSecondsIsDetached) {
  const auto now = TickClock::now();
  const auto wall = std::chrono::system_clock::now();
  SharedState s;
  const auto frames = [&] {
    return s.shared_texture.with_read([](const dxgi_bridge::SharedTextureInfo& t) { return t; });
  };
  s.shared_texture.with_write([&](dxgi_bridge::SharedTextureInfo& t) {
    t.consumer_attached = true;
    t.state = dxgi_bridge::SharedTextureState::Connected;
    t.last_heartbeat = now - 15900ms;
  });
  test::LogCapture capture;
  (void)plan_app_tick(s, now, wall);
  EXPECT_TRUE(frames().consumer_attached);
  EXPECT_TRUE(capture.containing("heartbeat timeout").empty());

  (void)plan_app_tick(s, now + 100ms, wall);
  EXPECT_FALSE(frames().consumer_attached);
  EXPECT_EQ(frames().state, dxgi_bridge::SharedTextureState::Lost);
  EXPECT_FALSE(frames().last_heartbeat.has_value());
  const auto lines = capture.lines();
  ASSERT_EQ(capture.find("Intuiface consumer heartbeat timeout — disconnecting", log::Level::Warn).size(),
            1u);
  for (const auto& l : lines)
    if (l.message.find("heartbeat timeout") != std::string::npos) {
      EXPECT_EQ(l.target, "ostrel_runtime::app");
    }
}

TEST(AppTick, AdvancesThePlaylistAndAnOverrideEndingWinsOverItsNextItem) {
  const auto t0 = TickClock::now();
  const auto wall = std::chrono::system_clock::now();
  SharedState s;
  content::ContentItem a, b;
  a.id = Uuid::new_v4();
  b.id = Uuid::new_v4();
  s.library = {a, b};
  playlist::Playlist p;
  p.id = Uuid::new_v4();
  p.loop_mode = playlist::PlaylistLoopMode::EntirePlaylist;
  p.items = {{a.id, 1.0}, {b.id, 1.0}};
  s.playlists = {p};
  s.active_playlist = playlist::start_playlist(s.playlists, p.id, t0);

  EXPECT_EQ(plan_app_tick(s, t0 + 500ms, wall), TickPlan{});
  EXPECT_EQ(plan_app_tick(s, t0 + 1s, wall), (TickPlan{std::nullopt, b.id}));

  // An override whose time-out is over with nothing scheduled and no default: black, and the
  // playlist stops advancing.
  s.schedule_status = playlist::ScheduleStatus::Overridden;
  s.schedule_config.override_timeout_seconds = 3;
  s.last_manual_action_at = t0;
  EXPECT_EQ(plan_app_tick(s, t0 + 2900ms, wall).decision, std::nullopt);
  const TickPlan plan = plan_app_tick(s, t0 + 3s, wall);
  EXPECT_EQ(plan.decision, playlist::ScheduleTarget{});
  EXPECT_EQ(plan.content_id, std::nullopt);
  EXPECT_FALSE(s.active_playlist.has_value());
  EXPECT_EQ(s.schedule_status, playlist::ScheduleStatus::Idle);
}

}  // namespace
}  // namespace ostrel::app
