// The sound track of a playback pass: an output that plays, pauses, changes volume and speed and
// stops. The pipeline drives it; how it decodes and plays sound is its own business.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  // Every output starts paused.
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void set_volume(float volume) = 0;  // 0..1
  virtual void set_speed(double speed) = 0;   // 0.25..4
  // Ends the output and its decoder; the last call made on it.
  virtual void stop() = 0;
};

// The sound of `input` from `start_offset_secs`, following the pass's published clock; none when
// the video plays silently.
std::unique_ptr<AudioPlayback> run_audio_pipeline(const std::filesystem::path& ffmpeg,
                                                  const std::string& input, double start_offset_secs,
                                                  const ClockSlot& playback_clock);

}  // namespace ostrel::video_stream
