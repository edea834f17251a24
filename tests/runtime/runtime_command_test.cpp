// The command type and its channel: declaration order, per-sender order across threads, sends
// after the receiver is gone, and the wake-up hook's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "image/image.h"
#include "runtime/runtime_command.h"

namespace ostrel::runtime {
namespace {

TEST(RuntimeCommand, TagsFollowDeclarationOrder) {
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::LoadContent{}).tag(), 0u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::SetYaw{1.0f}).tag(), 6u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::ActivateProfile{}).tag(), 16u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::OpenCalibrationWizard{}).tag(), 18u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::YoutubeSearchResults{}).tag(), 25u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::Shutdown{}).tag(), 40u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::Restart{}).tag(), 41u);
  EXPECT_EQ(RuntimeCommand(RuntimeCommand::Restart{}).name(), "Restart");
  EXPECT_EQ(runtime_command_name(23), "ApplyLiveSceneImage");
  EXPECT_EQ(runtime_command_name(42), "FromLoopWorker");
  for (std::size_t i = 0; i < kRuntimeCommandCount; ++i) EXPECT_FALSE(runtime_command_name(i).empty()) << i;
}

TEST(RuntimeCommand, LargeDataIsSharedNotCopied) {
  auto image = std::make_shared<image::EquirectImage>();
  image->width = 4;
  image->height = 2;
  image->rgba.assign(32, 7);
  RuntimeCommand cmd =
      RuntimeCommand::ApplyLiveSceneImage{std::nullopt, std::nullopt, std::nullopt, image, 12.5f, true};
  RuntimeCommand copy = cmd;
  EXPECT_EQ(copy.get_if<RuntimeCommand::ApplyLiveSceneImage>()->image.get(), image.get());
}

TEST(RuntimeCommandChannel, TwoSendersKeepTheirOrder) {
  auto [tx, rx] = make_runtime_command_channel();
  constexpr int kPerThread = 2000;
  auto sender = [tx = tx](float base) {
    for (int i = 0; i < kPerThread; ++i) tx.send(RuntimeCommand::SetYaw{base + static_cast<float>(i)});
  };
  std::thread a(sender, 0.0f), b(sender, 100000.0f);
  a.join();
  b.join();
  float last_a = -1, last_b = -1;
  int count_a = 0, count_b = 0;
  while (auto cmd = rx.try_recv()) {
    const float v = cmd->get_if<RuntimeCommand::SetYaw>()->degrees;
    if (v < 100000.0f) {
      EXPECT_GT(v, last_a);
      last_a = v;
      ++count_a;
    } else {
      EXPECT_GT(v, last_b);
      last_b = v;
      ++count_b;
    }
  }
  EXPECT_EQ(count_a, kPerThread);
  EXPECT_EQ(count_b, kPerThread);
}

TEST(RuntimeCommandChannel, SendAfterReceiverGoneFails) {
  auto [tx, rx] = make_runtime_command_channel();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(RuntimeCommand::Play{}));
}

TEST(RuntimeCommandChannel, EmptySearchResultsIsAValidCommand) {
  auto [tx, rx] = make_runtime_command_channel();
  EXPECT_TRUE(tx.send(RuntimeCommand::YoutubeSearchResults{}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->get_if<RuntimeCommand::YoutubeSearchResults>()->results == nullptr);
}

// The window loop removes its hook and then shuts down the event queue the hook posts to; a
// sender still inside the old hook at that moment must hold up the removal.
TEST(RuntimeCommandChannel, RemovingTheWakeupWaitsForAHookStillRunning) {
  auto [tx, rx] = make_runtime_command_channel();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hook_done{false};
  std::atomic<int> calls{0};
  rx.set_wakeup([&, released] {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    hook_done.store(true);
  });
  std::thread sender([tx = tx] { tx.send(RuntimeCommand::Shutdown{}); });
  entered.get_future().wait();

  auto removed = std::async(std::launch::async, [&rx = rx, &hook_done] {
    rx.set_wakeup({});
    return hook_done.load();
  });
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "set_wakeup returned while the old hook still ran";
  release.set_value();
  EXPECT_TRUE(removed.get()) << "the old hook had not finished when set_wakeup returned";
  sender.join();

  // Once removed, the old hook is never called again; a new one is.
  std::atomic<int> new_calls{0};
  EXPECT_TRUE(tx.send(RuntimeCommand::Play{}));
  EXPECT_EQ(calls.load(), 1);
  rx.set_wakeup([&] { new_calls.fetch_add(1); });
  EXPECT_TRUE(tx.send(RuntimeCommand::Play{}));
  EXPECT_EQ(new_calls.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace ostrel::runtime
