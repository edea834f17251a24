// The rules of the one consumer of the shared pair: attach only to a published pair and only
// once, heartbeats only while attached, detach always, the pair lost when a consumer went.
#include <gtest/gtest.h>

#include <chrono>

#include "dxgi_bridge/dxgi_bridge.h"

namespace ostrel::dxgi_bridge {
namespace {

using namespace std::chrono_literals;

SharedTextureInfo pair_in(SharedTextureState state, bool attached, std::uint64_t handle_a = 0x1a,
                          std::uint64_t generation = 1) {
  SharedTextureInfo info;
  info.state = state;
  info.consumer_attached = attached;
  info.handle_a = handle_a;
  info.handle_b = 0x2b;
  info.handle_generation = generation;
  return info;
}

TEST(SharedFrameConsumer, AttachTakesOnlyAPublishedPairAndOnlyOnce) {
  struct Case {
    SharedTextureInfo info;
    std::optional<ConsumerRefusal> refused;
  };
  const Case cases[] = {
      {pair_in(SharedTextureState::Published, false), std::nullopt},
      {pair_in(SharedTextureState::Published, true), ConsumerRefusal::AlreadyAttached},
      {pair_in(SharedTextureState::Lost, true), ConsumerRefusal::AlreadyAttached},
      {pair_in(SharedTextureState::Unavailable, false), ConsumerRefusal::NotPublished},
      {pair_in(SharedTextureState::Connected, false), ConsumerRefusal::NotPublished},
      {pair_in(SharedTextureState::Lost, false), ConsumerRefusal::NotPublished},
      {pair_in(SharedTextureState::Published, false, 0), ConsumerRefusal::NotPublished},
      {pair_in(SharedTextureState::Published, false, 0x1a, 0), ConsumerRefusal::NotPublished},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SharedTextureInfo info = c.info;
    const auto refused = attach_consumer(info, now);
    EXPECT_EQ(refused, c.refused);
    if (!c.refused) {
      EXPECT_TRUE(info.consumer_attached);
      EXPECT_EQ(info.state, SharedTextureState::Connected);
      EXPECT_EQ(info.last_heartbeat, now);
      continue;
    }
    EXPECT_EQ(info.state, c.info.state);  // unchanged
    EXPECT_EQ(info.consumer_attached, c.info.consumer_attached);
    EXPECT_FALSE(info.last_heartbeat);
  }
}

TEST(SharedFrameConsumer, HeartbeatsKeepAnAttachedConsumerAndDetachLosesThePair) {
  const auto t0 = std::chrono::steady_clock::now();
  SharedTextureInfo info = pair_in(SharedTextureState::Published, false);
  EXPECT_EQ(consumer_heartbeat(info, t0), ConsumerRefusal::NotAttached);
  EXPECT_FALSE(info.last_heartbeat);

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

  // A record left connected without a consumer is lost by a detach too.
  info = pair_in(SharedTextureState::Connected, false);
  detach_consumer(info);
  EXPECT_EQ(info.state, SharedTextureState::Lost);
}

}  // namespace
}  // namespace ostrel::dxgi_bridge
