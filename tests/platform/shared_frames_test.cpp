// The shared frames: a buffer's object and header as another process maps them, the keyed lock
// handed between a producer and a consumer mapping, and the object's end with its creator.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/process.h"
#include "platform/shared_frames.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SharedFrames, AnotherMappingSeesTheHeaderAndThePixelsUntilItUnmaps) {
  auto made = SharedFrameBuffer::create(6, 4, 9, 1);
  ASSERT_TRUE(made) << made.error().step << ": " << made.error().message;
  const std::uint64_t handle = made->handle();
  EXPECT_NE(handle, 0u);
  EXPECT_LT(handle, 1ull << 32);
  EXPECT_EQ(shared_frame_name(0xab), "/ostrel-frame-000000ab");
  EXPECT_TRUE(shared_frame_exists(handle));
  made->set_sequence(3);
  made->pixels()[0] = 0x42;

  auto opened = SharedFrameBuffer::open(handle);
  ASSERT_TRUE(opened) << opened.error().message;
  const SharedFrameHeader h = opened->header();
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.header_bytes, 4096u);
  EXPECT_EQ(h.width, 6u);
  EXPECT_EQ(h.height, 4u);
  EXPECT_EQ(h.row_bytes, 24u);
  EXPECT_EQ(h.format, 87u);
  EXPECT_EQ(h.handle, handle);
  EXPECT_EQ(h.generation, 9u);
  EXPECT_EQ(h.creator_pid, static_cast<std::uint32_t>(current_process_id()));
  EXPECT_EQ(h.index, 1u);
  EXPECT_EQ(h.sequence, 3u);
  EXPECT_EQ(opened->pixels().size(), 6u * 4u * 4u);
  EXPECT_EQ(opened->lock_word(), 0u);

  // The creator's end unlinks the name; the consumer's mapping still reads the frame.
  *made = std::move(*SharedFrameBuffer::create(1, 1, 1, 0));
  EXPECT_FALSE(shared_frame_exists(handle));
  EXPECT_EQ(opened->pixels()[0], 0x42);
  EXPECT_FALSE(SharedFrameBuffer::open(handle));
}

TEST(SharedFrames, TheKeyedLockHandsTheBufferBackAndForth) {
  auto producer = SharedFrameBuffer::create(2, 2, 1, 0);
  ASSERT_TRUE(producer);
  auto consumer = SharedFrameBuffer::open(producer->handle());
  ASSERT_TRUE(consumer);
  struct Step {
    bool by_producer;
    bool acquire;  // else release
    std::uint32_t key;
    bool taken;  // for an acquire
    std::uint32_t word_after;
  };
  const Step steps[] = {
      {false, true, 1, false, 0},           // nothing written yet: the consumer's key does not fit
      {true, true, 0, true, 0x80000000},    // the producer takes it to write
      {false, true, 0, false, 0x80000000},  // held: nobody else gets it, whatever the key
      {true, false, 1, false, 1},           // written: free for the consumer
      {true, true, 0, false, 1},            // the producer waits for it in vain
      {false, true, 1, true, 0x80000001},   // the consumer reads it
      {false, false, 0, false, 0},          // and gives it back
      {true, true, 0, true, 0x80000000},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SharedFrameBuffer& who = s.by_producer ? *producer : *consumer;
    if (s.acquire)
      EXPECT_EQ(who.acquire(s.key, 5ms), s.taken) << "step " << i;
    else
      who.release(s.key);
    EXPECT_EQ(producer->lock_word(), s.word_after) << "step " << i;
  }
}

TEST(SharedFrames, AWaitingConsumerWakesWhenTheFrameIsGivenOver) {
  auto producer = SharedFrameBuffer::create(2, 2, 1, 0);
  ASSERT_TRUE(producer);
  ASSERT_TRUE(producer->acquire(0, 0ms));
  auto waiter = std::async(std::launch::async, [handle = producer->handle()] {
    auto consumer = SharedFrameBuffer::open(handle);
    return consumer && consumer->acquire(1, 30s);
  });
  producer->release(1);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(producer->lock_word(), 0x80000001u);
}

}  // namespace
}  // namespace ostrel::platform
