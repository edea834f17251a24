// The sound of a local play with the real ffmpeg: a clip with a 1 kHz tone recorded through the
// capture output at speeds 1 and 2 and measured with sox, and the same play with the real
// device layer on a machine without a sound card, which warns and plays the picture silently.
// The recorded play runs on a clock of the test's own, so that the load of the machine only
// slows it down.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "platform/env.h"
#include "platform/process.h"
#include "support/env_override.h"
#include "support/local_input_args.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "video_stream/audio.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;

constexpr double kClipSeconds = 4.0;

using test::EnvOverride;

// Time that the sound output moves on in its steps of 10 ms, never while the output waits for
// its decoder, and never past the instant the picture's next frame is due: until the picture
// holds that frame, the step waits. Picture and sound thus stay in step however late their
// threads or decoders run, and the sound never has to drop or pad anything to follow the
// picture. Before the picture holds its first frame, time stands still.
class PictureLedClock final : public PaceClock {
 public:
  MediaClock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(MediaClock::time_point due, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return now_ >= due || (held_due_ && now_ <= *held_due_); })) return;
    now_ = std::max(now_, due);
  }
  void picture_due(MediaClock::time_point due) override {
    {
      std::lock_guard lock(mutex_);
      if (held_due_ == due) return;
      held_due_ = due;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  MediaClock::time_point now_{std::chrono::hours(1)};
  std::optional<MediaClock::time_point> held_due_;
};

// What `sox FILE -n remix 1 stat` says of a recording's left channel (the rough frequency of
// sox's stat only holds for one channel).
struct SoxStat {
  double length_secs = 0.0;
  double rms = 0.0;
  double frequency = 0.0;  // sox's rough estimate from zero crossings
};
// With `sound_only`, the stretches of silence are cut out first.
std::optional<SoxStat> sox_stat(const fs::path& sox, const fs::path& wav, bool sound_only = false) {
  std::vector<std::string> args{wav.string(), "-n", "remix", "1"};
  if (sound_only) args.insert(args.end(), {"silence", "1", "0.005", "0.1%", "-1", "0.005", "0.1%"});
  args.emplace_back("stat");
  auto r = platform::run_process(sox.string(), args);
  if (!r || !r->success()) {
    ADD_FAILURE() << (r ? r->stderr_text : r.error());
    return std::nullopt;
  }
  auto value = [&](const char* label) {
    const std::regex line(std::string(label) + R"(:\s*(-?[0-9.]+))");
    std::smatch m;
    return std::regex_search(r->stderr_text, m, line) ? std::stod(m[1]) : -1.0;
  };
  return SoxStat{value("Length \\(seconds\\)"), value("RMS\\s+amplitude"), value("Rough\\s+frequency")};
}

class LocalSound : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << testing::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
  }

  // An equirectangular clip of kClipSeconds at 30 fps with a 1 kHz sine as its sound.
  std::optional<fs::path> tone_clip() {
    const fs::path picture = dir_ / "picture.mkv";
    const fs::path clip = dir_ / "tone.mkv";
    if (!testing::make_video(ffmpeg_, fmt::format("testsrc2=d={}:r=30:s=128x64", kClipSeconds), "", picture))
      return std::nullopt;
    if (!testing::add_sine_track(ffmpeg_, picture, kClipSeconds, clip)) return std::nullopt;
    if (!testing::mark_mkv_projection(clip, 1)) {
      no_mkvpropedit_ = true;
      return std::nullopt;
    }
    return clip;
  }

  // Plays `file` on the worker to its end, at `rate` (set as the pass starts: a new video
  // starts at speed 1), paced on `clock`.
  WorkerCells play(const fs::path& file, float rate = 1.0f,
                   std::shared_ptr<PaceClock> clock = steady_pace_clock()) {
    auto [handle, rx] = make_video_worker_handle();
    WorkerCells cells = handle;
    send_video_command(handle, VideoCommand::PlayLocal{file.string()});
    if (rate != 1.0f) send_video_command(handle, VideoCommand::SetRate{rate});
    { auto gone = std::move(handle); }
    WorkerSetup setup{"/nonexistent/yt-dlp", ffmpeg_, dir_ / "scratch"};
    setup.clock = std::move(clock);
    run_video_worker(std::move(rx), std::move(setup), cells);
    return cells;
  }

  test::TempDir dir_;
  fs::path ffmpeg_;
  bool no_mkvpropedit_ = false;
  EnvOverride env_;
};

TEST_F(LocalSound, TheCaptureHoldsTheToneForThePictureTimeAtItsSpeed) {
  const auto sox = testing::find_on_path("sox");
  if (!sox) GTEST_SKIP() << "sox is not installed (Debian package sox)";
  const auto clip = tone_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);
  for (const float speed : {1.0f, 2.0f}) {
    SCOPED_TRACE(speed);
    const fs::path wav = dir_ / fmt::format("capture-{}.wav", speed);
    env_.set("OSTREL_AUDIO_OUTPUT", "wav:" + wav.string());
    test::LogCapture log;
    const WorkerCells cells = play(*clip, speed, std::make_shared<PictureLedClock>());
    EXPECT_EQ(log.find("Audio pipeline started (48kHz stereo PCM)").size(), 1u);
    const VideoStatus s = cells.status.with_read([](const VideoStatus& v) { return v; });
    EXPECT_EQ(s.state, StreamState::Ended);
    EXPECT_TRUE(s.audio_available);
    // The picture runs kClipSeconds / speed of its clock (its last frame is due 1/30 s of media
    // before the end); its sound runs as long, the pitch following the speed, with nothing
    // skipped and no silence put in: the whole capture is the tone.
    const auto whole = sox_stat(*sox, wav);
    const auto tone = sox_stat(*sox, wav, true);
    ASSERT_TRUE(whole && tone);
    EXPECT_NEAR(whole->length_secs, kClipSeconds / speed, 0.1);
    EXPECT_NEAR(tone->length_secs, whole->length_secs, 0.02);
    EXPECT_NEAR(whole->frequency, 1000.0 * speed, 50.0 * speed);
    // The sine of lavfi (amplitude 1/8) upmixed to stereo has an RMS of 0.0625 per channel.
    EXPECT_NEAR(whole->rms, 0.0625, 0.01);
  }
}

TEST_F(LocalSound, WithoutASoundCardTheDeviceLayerWarnsAndThePicturePlaysSilently) {
  // The test scripts choose SDL's dummy driver; a user's program looks through the real ones.
  env_.set("SDL_AUDIODRIVER", std::nullopt);
  env_.set("OSTREL_AUDIO_OUTPUT", std::nullopt);
  auto probe = platform::open_default_audio_output([](std::span<float> b, const platform::AudioFormat&) {
    std::fill(b.begin(), b.end(), 0.0f);
    return false;
  });
  if (probe) GTEST_SKIP() << "this machine has an audio output device";
  const auto clip = tone_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);

  test::LogCapture log;
  const WorkerCells cells = play(*clip);
  EXPECT_EQ(log.find("No audio output device available: " + probe.error(), log::Level::Warn).size(), 1u)
      << probe.error();
  EXPECT_TRUE(log.find("Audio pipeline started").empty());
  const VideoStatus s = cells.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.state, StreamState::Ended);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_FALSE(s.audio_available);
  const auto ended = log.containing("Local stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].starts_with("Local stream ended (120 frames")) << ended[0];
}

TEST(SoundDecoder, CommandLineSeeksBeforeTheInputOnlyPastZero) {
  const auto input = tool_args::MediaInput::check("/media/clip.mkv");
  ASSERT_TRUE(input);
  const std::vector<std::string> tail =
      test::with_local_input_options({"LOCAL", "-i", "/media/clip.mkv", "-f", "s16le", "-acodec", "pcm_s16le",
                                      "-ar", "48000", "-ac", "2", "pipe:1"});
  std::vector<std::string> expected{"-hide_banner", "-loglevel", "error", "-noautorotate"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(tool_args::audio_decoder(*input, 0.0), expected);
  expected.insert(expected.begin() + 4, {"-ss", "95.250"});
  EXPECT_EQ(tool_args::audio_decoder(*input, 95.25), expected);
}

TEST(SoundDecoder, AnUnstartableDecoderOrARefusedInputGivesNoSound) {
  test::LogCapture log;
  EXPECT_EQ(run_audio_pipeline("/nonexistent/ffmpeg", "/media/clip.mkv", 0.0, ClockSlot::make()), nullptr);
  EXPECT_EQ(run_audio_pipeline("/bin/true", "concat:/a|/b", 0.0, ClockSlot::make()), nullptr);
  const auto warned = log.find("Audio ffmpeg failed to launch: ", log::Level::Warn);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[1].find("protocol 'concat:'"), std::string::npos) << warned[1];
}

}  // namespace
}  // namespace ostrel::video_stream
