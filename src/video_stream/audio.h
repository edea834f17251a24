// The sound track of a playback pass: an ffmpeg child decodes it to raw 16-bit stereo PCM at
// 48 kHz, `RawPcmSource` reads that pipe sample by sample and keeps it in step with the
// picture's published clock, and `AudioPlayer` hands it to an audio output at the speed and
// volume the pass asks for. `AudioPlayback` owns the three for one pass.
//
// Sections: the sample source; the player; outputs; the playback and its start.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio_output.h"
#include "platform/process.h"
#include "util/expected.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

// ---- The sample source ------------------------------------------------------------------------------

// Where PCM bytes come from: the sound decoder's standard output, or a test's bytes. Output
// thread only.
class PcmInput {
 public:
  virtual ~PcmInput() = default;
  // Waits for bytes and reads what is there, up to the buffer's size; 0 at the end of the
  // stream or on a read error.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
};

// The standard output of a child as PCM input.
std::unique_ptr<PcmInput> pipe_pcm_input(platform::PipeReader pipe);

// Interleaved samples that a player pulls, one at a time, on the output's thread.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::uint16_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;  // frames per second
  // Samples until the format may change; none: one unbounded span.
  virtual std::optional<std::size_t> span_length() const = 0;
  // None when not known.
  virtual std::optional<std::chrono::duration<double>> total_duration() const = 0;
  [[nodiscard]] virtual expected<void, std::string> try_seek(std::chrono::duration<double> position) = 0;
  // The next sample in -1..1 (a hair below -1 for the most negative input); none once the source
  // has ended, and for good.
  virtual std::optional<float> next_sample() = 0;
};

// The sound decoder's PCM (s16le, 48000 Hz, stereo), kept in step with the picture: every
// 4800 samples it compares its own position with the published clock, inserts silence when it
// is more than 0.15 s ahead and drops samples when it is more than 0.1 s behind, aiming at
// 0.05 s each time and moving at most 0.1 s per check. Both corrections come in whole stereo
// frames, so that left and right never trade places. The clock is locked once per check, never
// per sample.
class RawPcmSource final : public SampleSource {
 public:
  static constexpr std::string_view kTypeName = "ostrel_runtime::video_stream::RawPcmSource";
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint16_t kChannels = 2;
  static constexpr std::uint64_t kSyncInterval = 4800;   // samples: 50 ms of stereo sound
  static constexpr std::uint64_t kMaxCorrection = 9600;  // samples: 0.1 s
  static constexpr std::size_t kReadBuffer = 8192;       // bytes

  using Now = std::function<MediaClock::time_point()>;
  // `now` is the monotonic clock unless a test brings its own; it is asked once per check.
  RawPcmSource(std::unique_ptr<PcmInput> input, ClockSlot clock, double start_offset_secs, Now now = {});

  std::uint16_t channels() const override { return kChannels; }
  std::uint32_t sample_rate() const override { return kSampleRate; }
  std::optional<std::size_t> span_length() const override { return std::nullopt; }
  std::optional<std::chrono::duration<double>> total_duration() const override { return std::nullopt; }
  // Always refused: the pipe only goes forward.
  [[nodiscard]] expected<void, std::string> try_seek(std::chrono::duration<double> position) override;
  std::optional<float> next_sample() override;

  double start_secs() const { return start_secs_; }
  std::uint64_t samples_read() const { return samples_read_; }  // from the pipe, dropped ones included
  std::uint64_t pending_silence() const { return pending_silence_; }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n);  // through the buffer; false at the end
  bool skip_exact(std::size_t n);
  void check_drift();

  std::unique_ptr<PcmInput> input_;
  ClockSlot clock_;
  Now now_;
  double start_secs_ = 0.0;
  std::uint64_t samples_read_ = 0;
  std::uint64_t pending_silence_ = 0;
  std::uint64_t last_sync_check_ = 0;
  bool ended_ = false;
  std::array<std::uint8_t, kReadBuffer> buffer_{};
  std::size_t buffered_ = 0;  // bytes in buffer_
  std::size_t offset_ = 0;    // the next unread byte of buffer_
};

// ---- The player -----------------------------------------------------------------------------------

// Plays one stereo source on an output: paused at first, volume 1.0, speed 1.0. The speed
// plays the source as if its rate were max(1, rate x speed), so the pitch follows the speed,
// and the player resamples that rate to the output's. The controls may be set from any thread;
// the output thread reads each once per block, so no lock is taken per sample.
class AudioPlayer {
 public:
  explicit AudioPlayer(std::unique_ptr<SampleSource> source);

  // Called from any thread.
  void play() { paused_.store(false); }
  void pause() { paused_.store(true); }
  void set_volume(float volume) { volume_.store(volume); }
  void set_speed(float speed) { speed_.store(speed); }
  bool paused() const { return paused_.load(); }
  float volume() const { return volume_.load(); }
  float speed() const { return speed_.load(); }
  // The rate the source is played as: max(1, source rate x speed), truncated.
  std::uint32_t reported_rate() const;
  // Marks the player stopped (no block pulls from the source any more) and waits up to `grace`
  // for a block being rendered to finish; false when the output thread is still inside the
  // source then (waiting on its pipe).
  bool stop(std::chrono::milliseconds grace);

  // Output thread: fills `block` at the output's format; false (and silence) while paused or
  // stopped, when nothing is taken from the source, so that its decoder waits on a full pipe.
  bool render(std::span<float> block, const platform::AudioFormat& format);

 private:
  bool pull_frame(std::array<float, 2>& frame);

  std::unique_ptr<SampleSource> source_;
  std::atomic<bool> paused_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<float> volume_{1.0f};
  std::atomic<float> speed_{1.0f};
  // Output thread only: the two source frames the output lies between, and where.
  std::array<float, 2> previous_{};
  std::array<float, 2> next_{};
  double phase_ = 0.0;  // 0..1 from previous_ to next_
  bool primed_ = false;
  bool ended_ = false;
  // Whether the output thread is inside render, for stop().
  std::mutex render_mutex_;
  std::condition_variable render_done_;
  bool rendering_ = false;
};

// ---- Outputs ----------------------------------------------------------------------------------------

// Chooses the output by the environment variable OSTREL_AUDIO_OUTPUT: unset, empty or "device"
// is the system's default device; "null" plays into nothing in real time (a machine without
// sound); "wav:<file>" records in real time into a 16-bit stereo WAV file at 48000 Hz, keeping
// only the blocks that carry sound (paused stretches are left out), for tests; each pass starts
// the file anew, so after a seek it holds the sound from the target on. The error text
// says why no output could be opened.
// The outputs without a device keep time on `pace`; the device keeps its own.
[[nodiscard]] expected<std::unique_ptr<platform::AudioOutput>, std::string> open_audio_output(
    platform::AudioRender render, std::shared_ptr<PaceClock> pace = steady_pace_clock());
// The two outputs without a device, pulling blocks of 10 ms at 48000 Hz in the time of `pace`
// (real time on the steady clock).
std::unique_ptr<platform::AudioOutput> open_null_audio_output(
    platform::AudioRender render, std::shared_ptr<PaceClock> pace = steady_pace_clock());
[[nodiscard]] expected<std::unique_ptr<platform::AudioOutput>, std::string> open_wav_capture_output(
    const std::filesystem::path& file, platform::AudioRender render,
    std::shared_ptr<PaceClock> pace = steady_pace_clock());

// ---- The playback and its start -------------------------------------------------------------------

// One pass's sound: the output, the player bound to it and the decoder child. Worker thread,
// except stop, which the tear-down runs on a thread of its own.
class AudioPlayback {
 public:
  AudioPlayback(std::unique_ptr<AudioPlayer> player, std::unique_ptr<platform::AudioOutput> output,
                std::optional<platform::ChildProcess> process);
  AudioPlayback(const AudioPlayback&) = delete;
  AudioPlayback& operator=(const AudioPlayback&) = delete;
  ~AudioPlayback() { stop(); }

  void play() { player_->play(); }
  void pause() { player_->pause(); }
  void set_volume(float volume) { player_->set_volume(volume); }  // 0..1, clamped by the caller
  void set_speed(double speed) {
    player_->set_speed(static_cast<float>(speed));
  }  // 0.25..4, clamped by the caller
  AudioPlayer& player() { return *player_; }
  // The release: the player is marked stopped, the output closed and dropped with the player,
  // then the decoder is killed and reaped. Later calls do nothing.
  void stop();

 private:
  std::unique_ptr<AudioPlayer> player_;
  std::unique_ptr<platform::AudioOutput> output_;
  std::optional<platform::ChildProcess> process_;
};

// Starts the sound of `input` (a local file path or an http(s) address of a sound or video
// stream) from `start_offset_secs`, following the pass's published clock, whose instants are
// read from `pace` (as the output without a device keeps its time on it): paused, with the
// source queued, so that the decoder fills its pipe while the picture buffers. None, after one
// warning line, when the decoder cannot start or no output can be opened; the video then plays
// silently.
std::unique_ptr<AudioPlayback> run_audio_pipeline(const std::filesystem::path& ffmpeg,
                                                  const std::string& input, double start_offset_secs,
                                                  const ClockSlot& playback_clock,
                                                  std::shared_ptr<PaceClock> pace = steady_pace_clock());

}  // namespace ostrel::video_stream
