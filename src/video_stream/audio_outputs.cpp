// The choice of audio output, and the two outputs without a device: one that plays into
// nothing and one that records into a WAV file, both pulling in the time of a pace clock (real
// time in the program) on a thread of their own as a sound card would.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "util/panic.h"
#include "video_stream/audio.h"

namespace ostrel::video_stream {

namespace {

constexpr platform::AudioFormat kSoftwareFormat{48000, 2};
constexpr auto kBlock = std::chrono::milliseconds(10);
constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48000 Hz

// A 16-bit stereo WAV file whose header is brought up to date after every block, so that the
// file is complete whenever it is read.
class WavFile {
 public:
  static expected<WavFile, std::string> create(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f)
      return unexpected(
          fmt::format("cannot create the audio capture file {}: {}", path.string(), std::strerror(errno)));
    WavFile wav(f);
    wav.write_header();
    return wav;
  }
  WavFile(WavFile&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)), data_bytes_(other.data_bytes_) {}
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile() {
    if (file_) std::fclose(file_);
  }

  void append(std::span<const float> samples) {
    pcm_.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float s = std::clamp(samples[i], -1.0f, 1.0f);
      const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
      pcm_[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
      pcm_[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    if (std::fwrite(pcm_.data(), 1, pcm_.size(), file_) != pcm_.size()) return;
    data_bytes_ += static_cast<std::uint32_t>(pcm_.size());
    write_header();
  }

 private:
  explicit WavFile(std::FILE* f) : file_(f) {}

  void write_header() {
    std::array<std::uint8_t, 44> h{};
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
      h[at] = static_cast<std::uint8_t>(v);
      h[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    std::memcpy(h.data(), "RIFF", 4);
    put32(4, 36 + data_bytes_);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);  // integer PCM
    put16(22, kSoftwareFormat.channels);
    put32(24, kSoftwareFormat.sample_rate);
    put32(28, kSoftwareFormat.sample_rate * kSoftwareFormat.channels * 2);
    put16(32, static_cast<std::uint16_t>(kSoftwareFormat.channels * 2));
    put16(34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(40, data_bytes_);
    std::fseek(file_, 0, SEEK_SET);
    (void)std::fwrite(h.data(), 1, h.size(), file_);
    std::fseek(file_, 0, SEEK_END);
    std::fflush(file_);
  }

  std::FILE* file_ = nullptr;
  std::uint32_t data_bytes_ = 0;
  std::vector<std::uint8_t> pcm_;
};

// Pulls a block every 10 ms of the pace clock's time; a late turn catches up at once, so that
// the sound keeps the pace of that time on average.
class PacedOutput final : public platform::AudioOutput {
 public:
  PacedOutput(platform::AudioRender render, std::optional<WavFile> wav, std::shared_ptr<PaceClock> pace)
      : render_(std::move(render)),
        wav_(std::move(wav)),
        pace_(pace ? std::move(pace) : steady_pace_clock()) {
    thread_ = spawn_thread("audio-output", [this](std::stop_token st) { run(st); });
  }
  ~PacedOutput() override {
    thread_.request_stop();
    thread_.join();
  }
  platform::AudioFormat format() const override { return kSoftwareFormat; }

 private:
  void run(std::stop_token st) {
    std::vector<float> block(kBlockFrames * kSoftwareFormat.channels);
    auto due = pace_->now();
    while (!st.stop_requested()) {
      const bool sound = render_(block, kSoftwareFormat);
      if (sound && wav_) wav_->append(block);
      due += kBlock;
      pace_->sleep_until(due, st);
    }
  }

  platform::AudioRender render_;
  std::optional<WavFile> wav_;
  std::shared_ptr<PaceClock> pace_;
  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace

std::unique_ptr<platform::AudioOutput> open_null_audio_output(platform::AudioRender render,
                                                              std::shared_ptr<PaceClock> pace) {
  return std::make_unique<PacedOutput>(std::move(render), std::nullopt, std::move(pace));
}

expected<std::unique_ptr<platform::AudioOutput>, std::string> open_wav_capture_output(
    const std::filesystem::path& file, platform::AudioRender render, std::shared_ptr<PaceClock> pace) {
  auto wav = WavFile::create(file);
  if (!wav) return unexpected(wav.error());
  return std::unique_ptr<platform::AudioOutput>(
      std::make_unique<PacedOutput>(std::move(render), std::move(*wav), std::move(pace)));
}

expected<std::unique_ptr<platform::AudioOutput>, std::string> open_audio_output(
    platform::AudioRender render, std::shared_ptr<PaceClock> pace) {
  const std::string choice = platform::get_env("OSTREL_AUDIO_OUTPUT").value_or("");
  if (choice.empty() || choice == "device") return platform::open_default_audio_output(std::move(render));
  if (choice == "null") return open_null_audio_output(std::move(render), std::move(pace));
  if (choice.starts_with("wav:") && choice.size() > 4)
    return open_wav_capture_output(choice.substr(4), std::move(render), std::move(pace));
  return unexpected(
      fmt::format("OSTREL_AUDIO_OUTPUT is \"{}\", expected device, null or wav:<file>", choice));
}

}  // namespace ostrel::video_stream
