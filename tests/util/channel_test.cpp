// The command channel's ends: a receiver that goes, by destruction or by being replaced with
// another channel's receiver, closes its channel, so a sender learns that nobody listens.
#include <gtest/gtest.h>

#include <utility>

#include "util/channel.h"

namespace ostrel {
namespace {

TEST(Channel, AReceiverThatGoesClosesItsChannelForItsSenders) {
  enum class Gone { Destroyed, Replaced };
  for (const Gone how : {Gone::Destroyed, Gone::Replaced}) {
    auto [tx, rx] = Channel<int>::create();
    auto [other_tx, other_rx] = Channel<int>::create();
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.try_recv(), 1);
    if (how == Gone::Destroyed) {
      { auto gone = std::move(rx); }
    } else {
      rx = std::move(other_rx);  // now listens to the other channel only
    }
    EXPECT_FALSE(tx.send(2)) << (how == Gone::Destroyed ? "destroyed" : "replaced");
    Channel<int>::Sender::TrySend result;
    int value = 3;
    result = tx.try_send(value);
    EXPECT_EQ(result, Channel<int>::Sender::TrySend::Closed);
    if (how == Gone::Replaced) {
      ASSERT_TRUE(other_tx.send(4));
      EXPECT_EQ(rx.try_recv(), 4);
    }
  }
}

}  // namespace
}  // namespace ostrel
