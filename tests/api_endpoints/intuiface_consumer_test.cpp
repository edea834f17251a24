// The consumer routes' record changes and the state report: attach only to a published pair and
// only once, heartbeats only while attached, detach always, the pair lost when a consumer went.
#include <gtest/gtest.h>

#include <chrono>

#include "api/intuiface.h"

namespace ostrel::api {
namespace {

using dxgi_bridge::SharedTextureInfo;
using dxgi_bridge::SharedTextureState;
using namespace std::chrono_literals;

SharedTextureInfo pair_in(SharedTextureState state, bool attached, std::uint64_t handle_a = 0x1a) {
  SharedTextureInfo info;
  info.state = state;
  info.consumer_attached = attached;
  info.handle_a = handle_a;
  info.handle_b = 0x2b;
  info.handle_generation = 1;
  return info;
}

TEST(IntuifaceConsumer, AttachTakesOnlyAPublishedPairAndOnlyOnce) {
  struct Case {
    SharedTextureInfo info;
    std::optional<ApiErrorCode> refused;
    std::string message;
  };
  const Case cases[] = {
      {pair_in(SharedTextureState::Published, false), std::nullopt, ""},
      {pair_in(SharedTextureState::Published, true), ApiErrorCode::AlreadyAttached,
       "A consumer is already attached"},
      {pair_in(SharedTextureState::Lost, true), ApiErrorCode::AlreadyAttached,
       "A consumer is already attached"},
      {pair_in(SharedTextureState::Unavailable, false), ApiErrorCode::InvalidRequest,
       "Shared textures are not published yet"},
      {pair_in(SharedTextureState::Connected, false), ApiErrorCode::InvalidRequest,
       "Shared textures are not published yet"},
      {pair_in(SharedTextureState::Lost, false), ApiErrorCode::InvalidRequest,
       "Shared textures are not published yet"},
      {pair_in(SharedTextureState::Published, false, 0), ApiErrorCode::InvalidRequest,
       "Shared textures are not published yet"},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SharedTextureInfo info = c.info;
    const auto refused = attach_consumer(info, now);
    if (!c.refused) {
      EXPECT_FALSE(refused);
      EXPECT_TRUE(info.consumer_attached);
      EXPECT_EQ(info.state, SharedTextureState::Connected);
      EXPECT_EQ(info.last_heartbeat, now);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, *c.refused);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(info.state, c.info.state);  // unchanged
    EXPECT_EQ(info.consumer_attached, c.info.consumer_attached);
  }
}

TEST(IntuifaceConsumer, HeartbeatsKeepAnAttachedConsumerAndDetachLosesThePair) {
  const auto t0 = std::chrono::steady_clock::now();
  SharedTextureInfo info = pair_in(SharedTextureState::Published, false);
  const auto stray = consumer_heartbeat(info, t0);
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->code, ApiErrorCode::NotAttached);
  EXPECT_EQ(stray->message, "No consumer attached");

  // A detach without a consumer leaves a published pair published.
  detach_consumer(info);
  EXPECT_EQ(info.state, SharedTextureState::Published);

  ASSERT_FALSE(attach_consumer(info, t0));
  EXPECT_FALSE(consumer_heartbeat(info, t0 + 5s));
  EXPECT_EQ(info.last_heartbeat, t0 + 5s);
  EXPECT_EQ(info.state, SharedTextureState::Connected);
  detach_consumer(info);
  EXPECT_FALSE(info.consumer_attached);
  EXPECT_FALSE(info.last_heartbeat);
  EXPECT_EQ(info.state, SharedTextureState::Lost);
}

TEST(IntuifaceConsumer, StateReportListsItsMembersInOrderWithASignedHighPart) {
  SharedTextureInfo info;
  EXPECT_EQ(intuiface_state_text(info),
            R"({"shared_texture_state":"unavailable","handle_a":0,"handle_b":0,"handle_generation":0,)"
            R"("texture_width":0,"texture_height":0,"texture_format":"","adapter_luid_low":0,)"
            R"("adapter_luid_high":0,"runtime_pid":0})");
  info = pair_in(SharedTextureState::Published, false, 4294967295u);
  info.texture_width = 320;
  info.texture_height = 180;
  info.texture_format = "bgra8_unorm";
  info.adapter_luid_low = 7;
  info.adapter_luid_high = -2;
  info.runtime_pid = 4242;
  EXPECT_EQ(
      intuiface_state_text(info),
      R"({"shared_texture_state":"published","handle_a":4294967295,"handle_b":43,"handle_generation":1,)"
      R"("texture_width":320,"texture_height":180,"texture_format":"bgra8_unorm","adapter_luid_low":7,)"
      R"("adapter_luid_high":-2,"runtime_pid":4242})");
}

}  // namespace
}  // namespace ostrel::api
