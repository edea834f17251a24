// Sections: the sample source; the player; the playback and its start. The outputs without a
// device are in audio_outputs.cpp.
#include "video_stream/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/log.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {

namespace {

// How long the release waits for the output thread to leave the source before it ends the
// decoder under it (the thread may be waiting on a decoder that stalls).
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

class PipePcmInput final : public PcmInput {
 public:
  explicit PipePcmInput(platform::PipeReader pipe) : pipe_(std::move(pipe)) {}
  std::size_t read(std::span<std::uint8_t> buffer) override {
    auto r = pipe_.read_some(buffer);
    return r ? *r : 0;
  }

 private:
  platform::PipeReader pipe_;
};

// Samples of a correction: (seconds x 96000) truncated, at most 0.1 s, and even, so that the
// stream stays on a left sample.
std::uint64_t correction_samples(double seconds) {
  const double samples =
      std::min(seconds * static_cast<double>(RawPcmSource::kSampleRate * RawPcmSource::kChannels),
               static_cast<double>(RawPcmSource::kMaxCorrection));
  if (!(samples > 0.0)) return 0;
  return static_cast<std::uint64_t>(samples) & ~std::uint64_t{1};
}

}  // namespace

std::unique_ptr<PcmInput> pipe_pcm_input(platform::PipeReader pipe) {
  return std::make_unique<PipePcmInput>(std::move(pipe));
}

// ---- The sample source ------------------------------------------------------------------------------

RawPcmSource::RawPcmSource(std::unique_ptr<PcmInput> input, ClockSlot clock, double start_offset_secs,
                           Now now)
    : input_(std::move(input)),
      clock_(std::move(clock)),
      now_(now ? std::move(now) : Now([] { return MediaClock::now(); })),
      start_secs_(std::isfinite(start_offset_secs) ? std::max(start_offset_secs, 0.0) : 0.0) {}

expected<void, std::string> RawPcmSource::try_seek(std::chrono::duration<double>) {
  return unexpected(fmt::format("seeking is not supported by {}", kTypeName));
}

bool RawPcmSource::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (offset_ == buffered_) {
      buffered_ = input_->read(buffer_);
      offset_ = 0;
      if (buffered_ == 0) return false;
    }
    const std::size_t take = std::min(n, buffered_ - offset_);
    if (out) {
      std::memcpy(out, buffer_.data() + offset_, take);
      out += take;
    }
    offset_ += take;
    n -= take;
  }
  return true;
}

bool RawPcmSource::skip_exact(std::size_t n) { return read_exact(nullptr, n); }

void RawPcmSource::check_drift() {
  const auto clock = clock_.with_write([](const std::optional<PlaybackClock>& c) { return c; });
  if (!clock) return;  // buffering, paused or between passes
  const auto now = now_();
  const double elapsed =
      now > clock->anchor ? std::chrono::duration<double>(now - clock->anchor).count() : 0.0;
  const double audio_position =
      start_secs_ + static_cast<double>(samples_read_) / static_cast<double>(kSampleRate * kChannels);
  const double drift = audio_position - (clock->position_secs + elapsed);
  if (drift > 0.15) {
    // Ahead of the picture: silence until it has caught up.
    const std::uint64_t n = correction_samples(drift - 0.05);
    pending_silence_ = n > std::numeric_limits<std::uint64_t>::max() - pending_silence_
                           ? std::numeric_limits<std::uint64_t>::max()
                           : pending_silence_ + n;
  } else if (drift < -0.1) {
    // Behind it: skip sound. A failed read is left to the next sample read, which then ends.
    const std::uint64_t n = correction_samples(-0.05 - drift);
    if (n > 0 && skip_exact(static_cast<std::size_t>(n) * 2)) samples_read_ += n;
  }
}

std::optional<float> RawPcmSource::next_sample() {
  if (ended_) return std::nullopt;
  for (;;) {
    if (pending_silence_ > 0) {
      --pending_silence_;
      return 0.0f;
    }
    if (samples_read_ - last_sync_check_ < kSyncInterval) break;
    last_sync_check_ = samples_read_;
    check_drift();
    if (pending_silence_ == 0) break;
  }
  std::uint8_t bytes[2];
  if (!read_exact(bytes, 2)) {
    ended_ = true;  // an odd trailing byte is never played
    return std::nullopt;
  }
  ++samples_read_;
  const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
  // 32767, not 32768: the most negative sample gives -1.0000305.
  return static_cast<float>(static_cast<double>(value) / 32767.0);
}

// ---- The player -----------------------------------------------------------------------------------

AudioPlayer::AudioPlayer(std::unique_ptr<SampleSource> source) : source_(std::move(source)) {}

std::uint32_t AudioPlayer::reported_rate() const {
  const double rate =
      std::floor(static_cast<double>(source_->sample_rate()) * static_cast<double>(speed_.load()));
  if (!(rate >= 1.0)) return 1;
  return rate >= 4.0e9 ? 4'000'000'000u : static_cast<std::uint32_t>(rate);
}

bool AudioPlayer::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(render_mutex_);
  stopped_.store(true);
  return render_done_.wait_for(lock, grace, [&] { return !rendering_; });
}

bool AudioPlayer::pull_frame(std::array<float, 2>& frame) {
  frame = {0.0f, 0.0f};
  if (ended_) return false;
  const auto left = source_->next_sample();
  const auto right = left ? source_->next_sample() : std::nullopt;
  if (!right) {
    ended_ = true;  // the rest of the pass is silent
    return false;
  }
  frame = {*left, *right};
  return true;
}

bool AudioPlayer::render(std::span<float> block, const platform::AudioFormat& format) {
  {
    std::lock_guard lock(render_mutex_);
    if (stopped_.load() || paused_.load() || format.channels == 0 || format.sample_rate == 0) {
      std::fill(block.begin(), block.end(), 0.0f);
      return false;
    }
    rendering_ = true;
  }
  const double step = static_cast<double>(reported_rate()) / static_cast<double>(format.sample_rate);
  const float volume = volume_.load();
  if (!primed_) {
    primed_ = true;
    pull_frame(previous_);
    pull_frame(next_);
  }
  const std::size_t channels = format.channels;
  const std::size_t frames = block.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto mix = static_cast<float>(phase_);
    const float left = (previous_[0] + (next_[0] - previous_[0]) * mix) * volume;
    const float right = (previous_[1] + (next_[1] - previous_[1]) * mix) * volume;
    float* out = block.data() + f * channels;
    if (channels == 1) {
      out[0] = 0.5f * (left + right);
    } else {
      out[0] = left;
      out[1] = right;
      std::fill(out + 2, out + channels, 0.0f);
    }
    phase_ += step;
    while (phase_ >= 1.0) {
      previous_ = next_;
      pull_frame(next_);
      phase_ -= 1.0;
    }
  }
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(frames * channels), block.end(), 0.0f);
  {
    std::lock_guard lock(render_mutex_);
    rendering_ = false;
  }
  render_done_.notify_all();
  return true;
}

// ---- The playback and its start -------------------------------------------------------------------

AudioPlayback::AudioPlayback(std::unique_ptr<AudioPlayer> player,
                             std::unique_ptr<platform::AudioOutput> output,
                             std::optional<platform::ChildProcess> process)
    : player_(std::move(player)), output_(std::move(output)), process_(std::move(process)) {}

void AudioPlayback::stop() {
  if (player_ && !player_->stop(kStopGrace) && process_) {
    // The output thread waits on the decoder's pipe: its end lets the thread go.
    process_->kill();
  }
  output_.reset();  // no more pulling once this returns
  player_.reset();  // the source and its pipe
  if (process_) {
    process_->kill();
    process_.reset();  // reaps it
  }
}

std::unique_ptr<AudioPlayback> run_audio_pipeline(const std::filesystem::path& ffmpeg,
                                                  const std::string& input, double start_offset_secs,
                                                  const ClockSlot& playback_clock,
                                                  std::shared_ptr<PaceClock> pace) {
  if (!pace) pace = steady_pace_clock();
  const double start = std::isfinite(start_offset_secs) ? std::max(start_offset_secs, 0.0) : 0.0;
  auto checked = tool_args::MediaInput::check(input);
  if (!checked) {
    log::warn(kTarget, "Audio ffmpeg failed to launch: {}", checked.error());
    return nullptr;
  }
  platform::SpawnOptions options;
  options.discard_stderr = true;
  options.extra_env = tool_args::through_egress_env();
  auto spawned = platform::ChildProcess::spawn_piped(ffmpeg.string(),
                                                     tool_args::audio_decoder(*checked, start), options);
  if (!spawned) {
    log::warn(kTarget, "Audio ffmpeg failed to launch: {}", spawned.error());
    return nullptr;
  }
  if (!spawned->stdout_pipe) {
    log::warn(kTarget, "Audio ffmpeg stdout not available");
    spawned->process.kill();
    return nullptr;
  }
  auto player = std::make_unique<AudioPlayer>(
      std::make_unique<RawPcmSource>(pipe_pcm_input(std::move(spawned->stdout_pipe)), playback_clock, start,
                                     [pace] { return pace->now(); }));
  auto output = open_audio_output(
      [p = player.get()](std::span<float> block, const platform::AudioFormat& format) {
        return p->render(block, format);
      },
      pace);
  if (!output) {
    log::warn(kTarget, "No audio output device available: {}", output.error());
    spawned->process.kill();
    return nullptr;
  }
  log::info(kTarget, "Audio pipeline started (48kHz stereo PCM)");
  return std::make_unique<AudioPlayback>(std::move(player), std::move(*output), std::move(spawned->process));
}

}  // namespace ostrel::video_stream
