// The sound path without a decoder: RawPcmSource over a fake pipe with an injected clock (drift
// corrections, sample conversion, the end of the pipe), the player's pause, speed and release,
// the two outputs without a device and the choice between outputs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "support/temp_dir.h"
#include "video_stream/audio.h"

namespace ostrel::video_stream {
namespace {
using namespace std::chrono_literals;

// Bytes handed out in reads of at most `chunk`, counting what was taken.
struct FakePipe final : PcmInput {
  struct Shared {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::size_t chunk = 3000;  // not a multiple of 4: samples straddle reads
  std::size_t read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk, shared->bytes.size() - shared->taken});
    std::copy_n(shared->bytes.begin() + static_cast<std::ptrdiff_t>(shared->taken), n, buffer.begin());
    shared->taken += n;
    return n;
  }
};

// Stereo frames whose left sample is +(k % 1000 + 1) and right sample its negative, so that a
// sample's sign tells its channel and its size its frame.
std::vector<std::uint8_t> marked_frames(std::size_t frames) {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < frames; ++k) {
    const auto v = static_cast<std::int16_t>(k % 1000 + 1);
    for (std::int16_t s : {v, static_cast<std::int16_t>(-v)}) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
  }
  return out;
}
float marked_sample(std::size_t index) {
  const double v = static_cast<double>(index / 2 % 1000 + 1);
  return static_cast<float>((index % 2 == 0 ? v : -v) / 32767.0);
}

struct SourceRig {
  explicit SourceRig(std::vector<std::uint8_t> bytes, double start = 0.0) {
    auto pipe = std::make_unique<FakePipe>();
    pipe->shared->bytes = std::move(bytes);
    pipe_ = pipe->shared;
    source = std::make_unique<RawPcmSource>(std::move(pipe), clock, start, [this] { return now; });
    raw = source.get();
  }
  // The picture at `position` right now.
  void set_clock(double position) {
    clock.with_write([&](std::optional<PlaybackClock>& c) { c = PlaybackClock{now, position}; });
  }
  std::size_t bytes_taken() const { return pipe_->taken; }

  ClockSlot clock = ClockSlot::make();
  MediaClock::time_point now = MediaClock::time_point(100s);
  std::unique_ptr<RawPcmSource> source;
  RawPcmSource* raw = nullptr;  // stays valid while a player owns the source
  std::shared_ptr<FakePipe::Shared> pipe_;
};

TEST(RawPcmSource, DriftChecksInsertSilenceOrDropWholeFramesPastTheThresholds) {
  struct Case {
    const char* name;
    std::optional<double> drift;  // sound minus picture at the first check; none: no clock
    std::uint64_t silence;        // zero samples emitted before reading on
    std::size_t next_index;       // the stream sample read after them
  };
  const Case cases[] = {
      {"clock 0.3 s behind the sound: 0.1 s of silence", 0.3, 9600, 4800},
      {"clock 0.2 s ahead: 9600 samples (19,200 bytes) dropped", -0.2, 0, 4800 + 9600},
      {"+0.12 s: inside the window", 0.12, 0, 4800},
      {"-0.08 s: inside the window", -0.08, 0, 4800},
      {"no clock (paused or buffering): nothing however far", std::nullopt, 0, 4800},
      // 4801.5 samples of lag would drop an odd count and swap the channels for good: the
      // correction stays on whole stereo frames.
      {"odd drop count rounded down to whole frames", -(0.05 + 4801.5 / 96000.0), 0, 4800 + 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceRig rig(marked_frames(20000));
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(rig.source->next_sample(), marked_sample(i));
    // 4800 samples are 0.05 s of sound.
    if (c.drift) rig.set_clock(0.05 - *c.drift);
    for (std::uint64_t i = 0; i < c.silence; ++i) ASSERT_EQ(rig.source->next_sample(), 0.0f) << i;
    ASSERT_EQ(rig.source->next_sample(), marked_sample(c.next_index));
    EXPECT_EQ(rig.source->samples_read(), c.next_index + 1);
    EXPECT_EQ(rig.source->pending_silence(), 0u);
    EXPECT_GT(*rig.source->next_sample() * (c.next_index % 2 == 0 ? -1.0f : 1.0f), 0.0f)
        << "left and right alternate on";
  }
}

TEST(RawPcmSource, TheNextCheckComesAfter4800FurtherSamplesFromThePipe) {
  SourceRig rig(marked_frames(20000));
  for (std::size_t i = 0; i < 4800; ++i) (void)rig.source->next_sample();
  rig.set_clock(-0.25);  // 0.3 s behind
  for (int i = 0; i < 9600; ++i) ASSERT_EQ(rig.source->next_sample(), 0.0f);
  // Still 0.3 s behind, but no check before sample 9600 of the pipe.
  for (std::size_t i = 4800; i < 9600; ++i) ASSERT_EQ(rig.source->next_sample(), marked_sample(i)) << i;
  EXPECT_EQ(rig.source->next_sample(), 0.0f);
  EXPECT_EQ(rig.source->pending_silence(), 9599u);
}

TEST(RawPcmSource, SamplesAreReadLittleEndianOver32767AndAnOddLastByteEndsTheSource) {
  SourceRig rig({0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00, 0xAB});
  EXPECT_FLOAT_EQ(*rig.source->next_sample(), -1.0000305f);
  EXPECT_EQ(*rig.source->next_sample(), 1.0f);
  EXPECT_EQ(*rig.source->next_sample(), 0.0f);
  EXPECT_FLOAT_EQ(*rig.source->next_sample(), 1.0f / 32767.0f);
  EXPECT_EQ(rig.source->next_sample(), std::nullopt);
  EXPECT_EQ(rig.source->next_sample(), std::nullopt);
  EXPECT_EQ(rig.source->samples_read(), 4u);
}

TEST(RawPcmSource, TellsItsFormatAndRefusesToSeek) {
  SourceRig rig({}, 95.25);
  EXPECT_EQ(rig.source->start_secs(), 95.25);
  EXPECT_EQ(rig.source->channels(), 2);
  EXPECT_EQ(rig.source->sample_rate(), 48000u);
  EXPECT_EQ(rig.source->span_length(), std::nullopt);
  EXPECT_EQ(rig.source->total_duration(), std::nullopt);
  const auto seek = rig.source->try_seek(1s);
  ASSERT_FALSE(seek);
  EXPECT_NE(seek.error().find("ostrel_runtime::video_stream::RawPcmSource"), std::string::npos);
  EXPECT_EQ(SourceRig({}, -3.0).source->start_secs(), 0.0);
}

// ---- The player ---------------------------------------------------------------------------------

struct PlayerRig {
  PlayerRig() : source(marked_frames(48000)) {
    player = std::make_unique<AudioPlayer>(std::move(source.source));
  }
  std::vector<float> render(std::size_t frames, std::uint32_t rate = 48000) {
    std::vector<float> block(frames * 2, 7.0f);
    last_sound = player->render(block, {rate, 2});
    return block;
  }
  SourceRig source;
  std::unique_ptr<AudioPlayer> player;
  bool last_sound = false;
};

TEST(AudioPlayer, WhilePausedNothingIsPulledSoTheDecoderWaitsOnItsPipe) {
  PlayerRig rig;
  EXPECT_TRUE(rig.player->paused());
  for (int i = 0; i < 10; ++i) {
    const auto block = rig.render(480);
    EXPECT_FALSE(rig.last_sound);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; }));
  }
  EXPECT_EQ(rig.source.bytes_taken(), 0u);
  rig.player->play();
  (void)rig.render(480);
  EXPECT_TRUE(rig.last_sound);
  const std::size_t taken = rig.source.bytes_taken();
  EXPECT_GE(taken, 480u * 4);
  rig.player->pause();
  (void)rig.render(480);
  EXPECT_FALSE(rig.last_sound);
  EXPECT_EQ(rig.source.bytes_taken(), taken);
}

TEST(AudioPlayer, SpeedSetsTheReportedRateAndHowFastTheSourceIsPlayed) {
  PlayerRig rig;
  struct Case {
    float speed;
    std::uint32_t rate;
  };
  for (const Case c :
       {Case{1.0f, 48000}, Case{2.0f, 96000}, Case{0.25f, 12000}, Case{4.0f, 192000}, Case{1.0e-6f, 1}}) {
    rig.player->set_speed(c.speed);
    EXPECT_EQ(rig.player->reported_rate(), c.rate) << c.speed;
  }
  // At speed 1 on a 48 kHz output the samples pass unchanged, times the volume.
  rig.player->set_speed(1.0f);
  rig.player->set_volume(0.5f);
  rig.player->play();
  auto block = rig.render(100);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(block[i], 0.5f * marked_sample(i)) << i;
  // At speed 2 every second frame is played: twice the sound in the same time, pitch doubled.
  rig.player->set_volume(1.0f);
  rig.player->set_speed(2.0f);
  block = rig.render(100);
  for (std::size_t f = 0; f < 100; ++f) {
    ASSERT_FLOAT_EQ(block[2 * f], marked_sample(2 * (100 + 2 * f))) << f;
    ASSERT_FLOAT_EQ(block[2 * f + 1], marked_sample(2 * (100 + 2 * f) + 1)) << f;
  }
  // A 44.1 kHz output takes 48000 / 44100 source frames per frame.
  rig.player->set_speed(1.0f);
  const std::uint64_t before = rig.source.raw->samples_read();
  (void)rig.render(44100 / 10, 44100);
  EXPECT_NEAR(static_cast<double>(rig.source.raw->samples_read() - before) / 2.0, 4800.0, 2.0);
}

TEST(AudioPlayer, StopWaitsForABlockInsideTheSourceOnlyUpToItsGrace) {
  // A pipe that holds its reader until the test lets it go.
  struct HeldPipe final : PcmInput {
    std::mutex* m;
    std::condition_variable* cv;
    bool* entered;
    bool* released;
    std::size_t read(std::span<std::uint8_t> buffer) override {
      std::unique_lock lock(*m);
      *entered = true;
      cv->notify_all();
      cv->wait(lock, [&] { return *released; });
      std::fill(buffer.begin(), buffer.end(), 0);
      return buffer.size();
    }
  };
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto pipe = std::make_unique<HeldPipe>();
  pipe->m = &m;
  pipe->cv = &cv;
  pipe->entered = &entered;
  pipe->released = &released;
  AudioPlayer player(std::make_unique<RawPcmSource>(std::move(pipe), ClockSlot::make(), 0.0));
  player.play();
  std::thread output([&] {
    std::vector<float> block(960);
    (void)player.render(block, {48000, 2});
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  EXPECT_FALSE(player.stop(50ms));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  output.join();
  EXPECT_TRUE(player.stop(50ms));
  std::vector<float> block(960, 7.0f);
  EXPECT_FALSE(player.render(block, {48000, 2}));
  EXPECT_EQ(block[0], 0.0f);
}

// ---- Outputs ------------------------------------------------------------------------------------

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(AudioOutputs, TheCaptureRecordsOnlyBlocksThatCarrySoundIntoAValidWav) {
  test::TempDir dir;
  const auto file = dir.path() / "capture.wav";
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  {
    auto output = open_wav_capture_output(file, [&](std::span<float> block, const platform::AudioFormat& f) {
      EXPECT_EQ(f.sample_rate, 48000u);
      EXPECT_EQ(f.channels, 2);
      std::lock_guard lock(m);
      ++calls;
      // Blocks 1 and 3 are sound, the others silence that the capture leaves out.
      std::fill(block.begin(), block.end(), calls == 1 ? 0.5f : -0.25f);
      cv.notify_all();
      return calls == 1 || calls == 3;
    });
    ASSERT_TRUE(output) << output.error();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls >= 4; }));
  }
  const auto wav = read_bytes(file);
  ASSERT_EQ(wav.size(), 44u + 2 * 480 * 4);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 24), 48000u);
  EXPECT_EQ(le32(wav, 40), 2u * 480 * 4);
  EXPECT_EQ(static_cast<std::int16_t>(wav[44] | (wav[45] << 8)), 16384);                // 0.5
  EXPECT_EQ(static_cast<std::int16_t>(wav[44 + 1920] | (wav[45 + 1920] << 8)), -8192);  // -0.25
}

TEST(AudioOutputs, TheVariableChoosesTheOutputAndABadChoiceIsAnError) {
  const auto saved = platform::get_env("OSTREL_AUDIO_OUTPUT");
  auto silent = [](std::span<float> block, const platform::AudioFormat&) {
    std::fill(block.begin(), block.end(), 0.0f);
    return false;
  };
  ASSERT_TRUE(platform::set_env("OSTREL_AUDIO_OUTPUT", "null"));
  auto null_output = open_audio_output(silent);
  ASSERT_TRUE(null_output) << null_output.error();
  EXPECT_EQ((*null_output)->format().sample_rate, 48000u);
  null_output->reset();
  for (const char* bad : {"speakers", "wav:"}) {
    ASSERT_TRUE(platform::set_env("OSTREL_AUDIO_OUTPUT", bad));
    auto refused = open_audio_output(silent);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(),
              std::string("OSTREL_AUDIO_OUTPUT is \"") + bad + "\", expected device, null or wav:<file>");
  }
  ASSERT_TRUE(platform::set_env("OSTREL_AUDIO_OUTPUT", "wav:/nonexistent-folder/x.wav"));
  auto unwritable = open_audio_output(silent);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(
      unwritable.error().starts_with("cannot create the audio capture file /nonexistent-folder/x.wav: "))
      << unwritable.error();
  if (saved)
    (void)platform::set_env("OSTREL_AUDIO_OUTPUT", *saved);
  else
    platform::unset_env("OSTREL_AUDIO_OUTPUT");
}

}  // namespace
}  // namespace ostrel::video_stream
