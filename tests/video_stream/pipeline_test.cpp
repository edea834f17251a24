// The decoder pipeline without ffmpeg: the scale filter, the decoder's failure text, the frame
// reader on a real pipe, the buffering gate and the pacing of the presentation loop on frames
// sent by the test, and speed changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <thread>

#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "video_stream/pipeline.h"

namespace ostrel::video_stream {
namespace {

TEST(AppendScaleFilter, ScalesOrCropsWheneverTheSizesDiffer) {
  struct Case {
    std::optional<std::string> base;
    std::uint32_t w, h, tw, th;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, 1920, 1080, 1920, 1080, std::nullopt},
      {"F", 3840, 1920, 1920, 960, "F,scale=1920:960:flags=bicubic"},
      {"", 2, 2, 640, 320, "scale=640:320:flags=bicubic"},
      // An odd last column or row is cut, so every picture is exactly the target size.
      {std::nullopt, 1921, 1080, 1920, 1080, "crop=1920:1080:0:0"},
      {std::nullopt, 1920, 961, 1920, 960, "crop=1920:960:0:0"},
      {"crop=961:1080:0:0", 961, 1080, 960, 1080, "crop=961:1080:0:0,crop=960:1080:0:0"},
      {"crop=4096:1024:0:0", 4096, 1024, 4096, 2048, "crop=4096:1024:0:0,scale=4096:2048:flags=bicubic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
    EXPECT_EQ(append_scale_filter(c.base, c.w, c.h, c.tw, c.th), c.expected);
  }
}

TEST(CheckDecoderStarted, NamesTheLastLineOrThatNothingWasWritten) {
  Guarded<std::string> capture = Guarded<std::string>::make();
  EXPECT_EQ(check_decoder_started(capture), "ffmpeg exited before producing any video frames");
  capture.with_write([](std::string& s) { s = "  \r\n "; });
  EXPECT_EQ(check_decoder_started(capture), "ffmpeg exited before producing any video frames");
  capture.with_write([](std::string& s) { s = "first problem\r\n  Invalid data found  \r\n"; });
  EXPECT_EQ(check_decoder_started(capture), "Invalid data found");
}

// A child that writes `bytes` zero bytes to its standard output.
platform::ChildProcess::Piped writer_of(std::size_t bytes) {
  auto piped = platform::ChildProcess::spawn_piped("/bin/sh",
                                                   {"-c", "head -c " + std::to_string(bytes) + " /dev/zero"});
  EXPECT_TRUE(piped.has_value());
  return std::move(*piped);
}

TEST(ReadRawFrames, CutsThePipeIntoWholeFramesTimedFromTheOffset) {
  const FrameShape shape{8, 4, 0.0f, 0, 0};  // 48 bytes a frame
  auto child = writer_of(48 * 3 + 20);       // three frames and a short tail
  auto [tx, rx] = FrameChannel::bounded(kFrameChannelCapacity);
  read_raw_frames(std::move(tx), std::move(child.stdout_pipe), 12.5, 0.5f, shape);  // fps below 1 steps 1 s
  std::vector<double> times;
  while (auto f = rx.try_recv()) {
    EXPECT_EQ((*f)->size, 48u);
    EXPECT_EQ((*f)->width, 8u);
    times.push_back((*f)->pts_secs);
  }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(times, (std::vector<double>{12.5, 13.5, 14.5}));
}

TEST(PipeReader, EnlargedPipeKeepsWorkingAndAnsweringItsSize) {
  auto child = writer_of(4096);
  if (const auto size = child.stdout_pipe.set_capacity(kDecoderPipeBytes)) {
    EXPECT_GE(*size, 4096u);
  }
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_TRUE(child.stdout_pipe.read_exact(buffer));
  std::uint8_t more = 0;
  EXPECT_FALSE(child.stdout_pipe.read_exact({&more, 1}));
}

TEST(PipeReader, AskingPastTheSystemLimitGetsTheLargestPipe) {
  const auto limit = platform::pipe_capacity_limit();
  if (!limit) GTEST_SKIP() << "the system does not say its pipe size limit";
  auto child = writer_of(4096);
  EXPECT_EQ(child.stdout_pipe.set_capacity(*limit * 4), *limit);
  // The pass asks for a whole frame of a large video, past the limit of most systems.
  EXPECT_EQ(child.stdout_pipe.set_capacity(decoder_pipe_bytes(FrameShape{3840, 1920}.frame_bytes())), *limit);
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_TRUE(child.stdout_pipe.read_exact(buffer));
}

TEST(FrameBlockPool, ReleasedFramesGiveTheirBlocksBackNewestFirstUpToTheSpareCount) {
  auto pool = FrameBlockPool::create(16, 2);
  auto framed = [&](std::unique_ptr<std::uint8_t[]> bytes, std::size_t size = 16) {
    auto f = std::make_unique<VideoFrame>();
    f->bytes = std::move(bytes);
    f->size = size;
    return pool->share(std::move(f));
  };
  std::vector<SharedFrame> frames;
  std::vector<const std::uint8_t*> blocks;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(framed(pool->take()));
    blocks.push_back(frames.back()->bytes.get());
  }
  EXPECT_EQ(pool->spare_count(), 0u);
  // Frame 1 is still held; 0, 2 and 3 are released in this order, and only the first two kept.
  for (const int i : {0, 2, 3}) frames[i].reset();
  EXPECT_EQ(pool->spare_count(), 2u);
  EXPECT_EQ(pool->take().get(), blocks[2]);
  EXPECT_EQ(pool->take().get(), blocks[0]);
  EXPECT_EQ(pool->spare_count(), 0u);
  frames[1].reset();
  EXPECT_EQ(pool->spare_count(), 1u);
  EXPECT_EQ(pool->take().get(), blocks[1]);
  // A frame of another size owns its block alone.
  framed(std::make_unique<std::uint8_t[]>(6), 6).reset();
  EXPECT_EQ(pool->spare_count(), 0u);
  // Frames outlive the handle that made them: their blocks go with the last of them.
  SharedFrame last = framed(pool->take());
  pool.reset();
  last.reset();
}

TEST(ReadRawFrames, ReusedBlocksCarryEachFrameExactly) {
  // Frames whose every byte differs from the frame before, read while the consumer lets each
  // frame go at once, so that later frames are read into blocks of earlier ones.
  const FrameShape shape{64, 32, 0.0f, 0, 0};  // 3072 bytes a frame
  constexpr int kFrames = 12;
  test::TempDir dir;
  const auto path = dir / "frames.nv12";
  std::vector<std::uint8_t> bytes(shape.frame_bytes() * kFrames);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i / shape.frame_bytes() * 37 + i * 11);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto piped = platform::ChildProcess::spawn_piped("/bin/cat", {path.string()});
  ASSERT_TRUE(piped.has_value());
  auto [tx, rx] = FrameChannel::bounded(1);
  std::thread reader([tx = std::move(tx), pipe = std::move(piped->stdout_pipe), shape]() mutable {
    read_raw_frames(std::move(tx), std::move(pipe), 0.0, 30.0f, shape);
  });
  int index = 0;
  std::set<const std::uint8_t*> blocks;
  while (auto f = rx.recv_for(std::chrono::seconds(30))) {
    ASSERT_LT(index, kFrames);
    const auto expected = std::span(bytes).subspan(index * shape.frame_bytes(), shape.frame_bytes());
    EXPECT_TRUE(std::ranges::equal((*f)->data(), expected)) << "frame " << index;
    blocks.insert((*f)->bytes.get());
    ++index;
  }
  reader.join();
  EXPECT_EQ(index, kFrames);
  // At most the frame being read, the one in the channel, the one held here and the spares.
  EXPECT_LE(blocks.size(), 3 + kSpareFrameBlocks);
}

TEST(DecoderPictureFormat, PlanarOnlyWhereFfmpegWouldOnlyInterleave) {
  using tool_args::RawPictureFormat;
  struct Case {
    std::optional<std::string> source;
    std::optional<std::string> filter;
    bool hardware;
    RawPictureFormat expected;
  };
  const Case cases[] = {
      {"yuv420p", std::nullopt, false, RawPictureFormat::Yuv420p},
      {"yuv420p", "", false, RawPictureFormat::Yuv420p},
      {"yuv420p", "v360=eac:e:w=3840:h=1920", false, RawPictureFormat::Yuv420p},
      {"yuv420p", "crop=2880:2880:0:0,v360=eac:e:w=2880:h=1440", false, RawPictureFormat::Yuv420p},
      {"yuv420p", "crop=3840:1920:0:0", false, RawPictureFormat::Yuv420p},
      // A hardware decoder hands over frames of its own layout (NV12 for most).
      {"yuv420p", std::nullopt, true, RawPictureFormat::Nv12},
      // Resampling gives other chroma in the two layouts; so does any other source format.
      {"yuv420p", "crop=4096:1024:0:0,scale=4096:2048:flags=bicubic", false, RawPictureFormat::Nv12},
      {"yuv420p", "scale=640:320:flags=bicubic", false, RawPictureFormat::Nv12},
      {"yuv420p", "crop=2560:2560:0:0,scale=2560:3840:flags=bicubic,transpose=1,v360=eac:e:w=5120:h=2560",
       false, RawPictureFormat::Nv12},
      {"yuv420p", "crop=1:1,", false, RawPictureFormat::Nv12},
      {"yuvj420p", std::nullopt, false, RawPictureFormat::Nv12},
      {"yuv420p10le", std::nullopt, false, RawPictureFormat::Nv12},
      {"nv12", std::nullopt, false, RawPictureFormat::Nv12},
      {std::nullopt, std::nullopt, false, RawPictureFormat::Nv12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoder_picture_format(c.source, c.filter, c.hardware), c.expected)
        << c.source.value_or("(none)") << " " << c.filter.value_or("(none)") << " " << c.hardware;
}

TEST(ReadRawFrames, PlanarPicturesArriveInterleavedAsNv12) {
  // A chroma plane of 515 x 161 samples: more than one Cr piece, and a remainder that is no
  // multiple of the interleaving's block.
  FrameShape shape{1030, 322, 0.0f, 0, 0, tool_args::RawPictureFormat::Yuv420p};
  const std::size_t luma = std::size_t{shape.width} * shape.height;
  const std::size_t plane = luma / 4;
  constexpr int kFrames = 3;
  test::TempDir dir;
  const auto path = dir / "frames.yuv";
  std::vector<std::uint8_t> planar, expected;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<std::uint8_t> y(luma), cb(plane), cr(plane);
    for (std::size_t i = 0; i < luma; ++i) y[i] = static_cast<std::uint8_t>(i * 7 + f);
    for (std::size_t i = 0; i < plane; ++i) {
      cb[i] = static_cast<std::uint8_t>(i * 3 + 11 * f);
      cr[i] = static_cast<std::uint8_t>(255 - i * 5 - f);
    }
    for (const auto* p : {&y, &cb, &cr}) planar.insert(planar.end(), p->begin(), p->end());
    expected.insert(expected.end(), y.begin(), y.end());
    for (std::size_t i = 0; i < plane; ++i) expected.insert(expected.end(), {cb[i], cr[i]});
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(planar.data()), static_cast<std::streamsize>(planar.size()));
  }
  auto piped = platform::ChildProcess::spawn_piped("/bin/cat", {path.string()});
  ASSERT_TRUE(piped.has_value());
  auto [tx, rx] = FrameChannel::bounded(kFrameChannelCapacity);
  read_raw_frames(std::move(tx), std::move(piped->stdout_pipe), 0.0, 30.0f, shape);
  int index = 0;
  while (auto f = rx.try_recv()) {
    ASSERT_LT(index, kFrames);
    const auto want = std::span(expected).subspan(index * shape.frame_bytes(), shape.frame_bytes());
    EXPECT_TRUE(std::ranges::equal((*f)->data(), want)) << "frame " << index;
    ++index;
  }
  EXPECT_EQ(index, kFrames);
}

SharedFrame frame_at(double pts) {
  auto f = std::make_shared<VideoFrame>();
  f->bytes = std::make_unique<std::uint8_t[]>(6);
  f->size = 6;
  f->width = 2;
  f->height = 2;
  f->pts_secs = pts;
  return f;
}

class Presentation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = FrameChannel::bounded(kFrameChannelCapacity);
    tx_ = std::move(tx);
    p.frame_rx = std::move(rx);
    set_stream_state(cells.status, StreamState::Buffering);
  }
  // Sends frames 0.. n-1 at `fps` from `start`.
  void send_frames(int n, float fps, double start = 0.0) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx_.send(frame_at(start + i / std::max(fps, 1.0f))));
  }
  StreamState state() const {
    return cells.status.with_read([](const VideoStatus& s) { return s.state; });
  }

  WorkerCells cells;
  DecoderPipeline p;
  FrameChannel::Sender tx_;
  test::LogCapture log_;
};

TEST_F(Presentation, GateStartsAtTheTargetOrAtTwentyFrames) {
  struct Case {
    float fps;
    int frames_needed;
    const char* line;
  };
  // 2.5 fps: 5 frames cover 2000 ms; 60 fps: 20 frames (333 ms) fill the queue first.
  for (const Case c : {Case{2.5f, 5, "Buffer full (5 frames, ~2000ms) — playback started"},
                       Case{60.0f, 20, "Buffer full (20 frames, ~333ms) — playback started"}}) {
    SCOPED_TRACE(c.fps);
    p = {};
    SetUp();
    p.fps = c.fps;
    send_frames(c.frames_needed - 1, c.fps);
    (void)presentation_turn(p, cells);
    EXPECT_EQ(state(), StreamState::Buffering);
    // The first queued frame is shown once as a preview; the position does not move.
    EXPECT_TRUE(cells.latest_frame.with_write([](SharedFrame& f) { return std::exchange(f, nullptr); }) !=
                nullptr);
    EXPECT_EQ(p.frames_presented, 1u);
    EXPECT_EQ(cells.status.with_read([](const VideoStatus& s) { return s.position_secs; }), 0.0);
    send_frames(1, c.fps, (c.frames_needed - 1) / std::max(c.fps, 1.0f));
    (void)presentation_turn(p, cells);
    EXPECT_EQ(state(), StreamState::Playing);
    EXPECT_EQ(log_.find(c.line).size(), 1u);
    EXPECT_TRUE(cells.playback_clock.with_write([](auto& c) { return c.has_value(); }));
  }
}

TEST_F(Presentation, ContinuationStartsWithOneFrameAndAnEmptyEndIsAFailure) {
  p.fps = 30.0f;
  p.resume = true;
  send_frames(1, 30.0f, 42.0);
  (void)presentation_turn(p, cells);
  EXPECT_EQ(state(), StreamState::Playing);
  EXPECT_EQ(cells.status.with_read([](const VideoStatus& s) { return s.position_secs; }), 42.0);

  DecoderPipeline empty;
  auto [tx, rx] = FrameChannel::bounded(kFrameChannelCapacity);
  empty.frame_rx = std::move(rx);
  tx = {};  // the reader ended without a picture
  set_stream_state(cells.status, StreamState::Buffering);
  EXPECT_EQ(presentation_turn(empty, cells).outcome, TurnOutcome::DecoderFailure);
}

TEST_F(Presentation, EarlyFramesAreHeldLateOnesDroppedOnlyWhileNewerAreQueued) {
  p.fps = 30.0f;
  set_stream_state(cells.status, StreamState::Playing);
  // Anchor the clock 0.5 s of media behind the frames now.
  p.clock = PlaybackClock{MediaClock::now(), 0.0};
  send_frames(1, 30.0f, 0.5);
  const TurnResult early = presentation_turn(p, cells);
  ASSERT_TRUE(early.idle_for.has_value());
  EXPECT_LE(*early.idle_for, std::chrono::milliseconds(33));
  EXPECT_TRUE(p.held_frame != nullptr);

  // A clock 5 s ahead: the held frame is late and dropped while a newer one is queued; the last
  // one is shown although late.
  p.clock = PlaybackClock{MediaClock::now(), 5.0};
  send_frames(1, 30.0f, 0.55);
  (void)presentation_turn(p, cells);
  EXPECT_EQ(p.frames_skipped, 1u);
  (void)presentation_turn(p, cells);
  EXPECT_EQ(p.frames_skipped, 1u);
  EXPECT_EQ(p.frames_presented, 1u);
  EXPECT_DOUBLE_EQ(cells.status.with_read([](const VideoStatus& s) { return s.position_secs; }), 0.55);
  EXPECT_EQ(cells.frame_buffer.with_read([](const auto& b) { return b.size(); }), 1u);

  tx_ = {};
  EXPECT_EQ(presentation_turn(p, cells).outcome, TurnOutcome::EndOfMedia);
}

TEST_F(Presentation, RateChangesReanchorOnlyARunningClock) {
  double rate = 1.0;
  std::optional<PlaybackClock> clock;
  set_playback_rate(8.0f, rate, clock, cells.playback_clock, nullptr, cells.status, *steady_pace_clock());
  EXPECT_EQ(rate, 4.0);
  EXPECT_FALSE(clock.has_value());
  EXPECT_EQ(cells.status.with_read([](const VideoStatus& s) { return s.playback_rate; }), 4.0f);
  EXPECT_EQ(log_.find("Video playback rate set to 4.00x").size(), 1u);

  clock = PlaybackClock{MediaClock::now() - std::chrono::seconds(2), 10.0};
  set_playback_rate(0.1f, rate, clock, cells.playback_clock, nullptr, cells.status, *steady_pace_clock());
  EXPECT_EQ(rate, 0.25);
  ASSERT_TRUE(clock.has_value());
  EXPECT_NEAR(clock->position_secs, 18.0, 0.5);  // 2 s at 4x
  EXPECT_TRUE(cells.playback_clock.with_write([](auto& c) { return c.has_value(); }));
}

}  // namespace
}  // namespace ostrel::video_stream
