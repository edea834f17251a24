#include "video_stream/audio.h"

#include "util/log.h"

namespace ostrel::video_stream {

// No sound output is part of this build yet: every video plays silently.
std::unique_ptr<AudioPlayback> run_audio_pipeline(const std::filesystem::path&, const std::string& input,
                                                  double, const ClockSlot&) {
  log::debug("ostrel_runtime::video_stream", "No audio output in this build; {} plays silently", input);
  return nullptr;
}

}  // namespace ostrel::video_stream
