// The `state` message: member order, number forms, state names, heading and the 16 ms throttle.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/status_push.h"
#include "streetview/streetview.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;

SharedStateHandle fresh_state() {
  return make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                           config::RuntimeMode::Standalone);
}

StatusReceiver subscribe(const SharedStateHandle& state) {
  return state.with_read([](const SharedState& s) { return s.status_events.subscribe(); });
}

std::vector<std::string> drain(StatusReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != StatusBroadcast::RecvStatus::Ok) break;
    out.push_back(*r.value);
  }
  return out;
}

TEST(StatusPush, MembersSortedAndNumberForms) {
  auto state = fresh_state();
  state.with_write([](SharedState& s) {
    s.yaw_degrees = 0.1f;
    s.eye_level_offset_m = std::numeric_limits<float>::quiet_NaN();
  });
  const std::string text = build_status_text(state);
  EXPECT_EQ(text.rfind("{\"content_zoom\":1.0,", 0), 0u) << text;
  EXPECT_NE(text.find("\"yaw\":0.10000000149011612"), std::string::npos) << text;
  EXPECT_NE(text.find("\"eye_level_offset_m\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"type\":\"state\""), std::string::npos);

  auto j = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content_zoom", "eye_level_offset_m", "live_scene", "playing",
                                            "state", "streetview", "title", "type", "view_heading", "yaw"}));
  EXPECT_TRUE(j["view_heading"].is_null());
  EXPECT_TRUE(j["streetview"]["view_heading"].is_null());
  EXPECT_FALSE(j["streetview"]["active"].get<bool>());
  EXPECT_EQ(j["streetview"]["cached_count"], 0);
  EXPECT_TRUE(j["streetview"]["nav_debug"].is_object());
  EXPECT_EQ(j["streetview"]["nav_debug"].size(), 17u);
  EXPECT_TRUE(j["live_scene"].is_null());
  EXPECT_EQ(j["title"], "");
}

TEST(StatusPush, StateNames) {
  struct Case {
    RuntimeState state;
    PlaybackState playback;
    const char* expected;
    bool playing;
  };
  const Case cases[] = {
      {RuntimeState::Idle, PlaybackState::Idle, "idle", false},
      {RuntimeState::Idle, PlaybackState::Stopped, "stopped", false},
      {RuntimeState::Idle, PlaybackState::Playing, "playing", true},
      {RuntimeState::SafeMode, PlaybackState::Idle, "safe_mode", false},
      {RuntimeState::Calibrating, PlaybackState::Playing, "calibrating", true},
      {RuntimeState::ShuttingDown, PlaybackState::Paused, "shutting_down", false},
  };
  for (const auto& c : cases) {
    auto state = fresh_state();
    state.with_write([&](SharedState& s) {
      s.state = c.state;
      s.playback_state = c.playback;
    });
    auto j = nlohmann::json::parse(build_status_text(state));
    EXPECT_EQ(j["state"], c.expected);
    EXPECT_EQ(j["playing"], c.playing);
  }
}

TEST(StatusPush, ViewHeadingWithPanorama) {
  EXPECT_DOUBLE_EQ(streetview::view_heading_degrees(10.0, 20.0, 40.0), 350.0);
  EXPECT_DOUBLE_EQ(streetview::view_heading_degrees(0.0, 400.0, 0.0), 40.0);
  EXPECT_DOUBLE_EQ(streetview::view_heading_degrees(0.0, 0.0, 720.0), 0.0);

  auto state = fresh_state();
  state.with_write([](SharedState& s) {
    s.yaw_degrees = 30.0f;
    s.street_view.with_write([](streetview::StreetViewState& sv) {
      sv.current = streetview::PanoMetadata{.pano_id = "pano-1", .heading = 10.0};
    });
  });
  auto j = nlohmann::json::parse(build_status_text(state));
  EXPECT_DOUBLE_EQ(j["view_heading"].get<double>(), 340.0);
  EXPECT_DOUBLE_EQ(j["streetview"]["view_heading"].get<double>(), 340.0);
  EXPECT_EQ(j["streetview"]["pano_id"], "pano-1");
}

TEST(StatusPush, SubscriberReceivesAndThrottleKeepsSixteenMs) {
  auto state = fresh_state();
  auto rx = subscribe(state);
  state.with_write([](SharedState& s) { s.yaw_degrees = 0.1f; });

  publish_status(state);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"yaw\":0.10000000149011612"), std::string::npos);

  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last{};  // long ago
  EXPECT_TRUE(publish_status_throttled(state, last, t0));
  EXPECT_FALSE(publish_status_throttled(state, last, t0 + 10ms));
  EXPECT_TRUE(publish_status_throttled(state, last, t0 + 20ms));
  EXPECT_EQ(drain(rx).size(), 2u);

  // A last push in the future counts as no time passed.
  std::chrono::steady_clock::time_point future = t0 + 1h;
  EXPECT_FALSE(publish_status_throttled(state, future, t0));
}

TEST(StatusPush, SlowReceiverIsToldItLagged) {
  auto state = fresh_state();
  auto rx = subscribe(state);
  for (int i = 0; i < 130; ++i) publish_status(state);
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, StatusBroadcast::RecvStatus::Lagged);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(drain(rx).size(), 128u);
}

TEST(StatusPush, EachStateHasItsOwnBroadcast) {
  auto first = fresh_state();
  auto second = fresh_state();
  auto rx = subscribe(first);
  publish_status(second);
  EXPECT_TRUE(drain(rx).empty());
  publish_status(first);
  EXPECT_EQ(drain(rx).size(), 1u);
}

}  // namespace
}  // namespace ostrel::runtime
