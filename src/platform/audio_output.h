// Sound output: the system's default audio device, fed by a render function that the device
// calls on a thread of its own for each block of interleaved 32-bit float samples.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

struct AudioFormat {
  std::uint32_t sample_rate = 48000;  // frames per second
  std::uint16_t channels = 2;         // interleaved, left first
};

// Called on the output's own thread: fills the whole block (frames x channels samples of the
// output's format). True when the block carries sound, false when it is silence because
// nothing plays (paused or stopped); an output that records can leave such blocks out.
using AudioRender = std::function<bool(std::span<float> block, const AudioFormat& format)>;

// An open output that pulls from its render function until it is destroyed; the destructor
// returns once the output's thread has left the render function for good.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual AudioFormat format() const = 0;
};

// Opens the system's default output for stereo float sound, at 48000 Hz or the rate the device
// prefers, and starts pulling at once. The error is the audio system's own text.
[[nodiscard]] expected<std::unique_ptr<AudioOutput>, std::string> open_default_audio_output(
    AudioRender render);

}  // namespace ostrel::platform
