// The default audio device through SDL's audio layer (ALSA, PulseAudio, PipeWire... on Linux;
// SDL_AUDIODRIVER picks one). The audio subsystem is initialised for the first open device and
// shut down with the last, so that each open reads the driver choice afresh.
#include <SDL2/SDL.h>

#include <mutex>

#include "platform/audio_output.h"

namespace ostrel::platform {

namespace {

std::mutex g_subsystem_mutex;
int g_open_devices = 0;  // under g_subsystem_mutex

class SdlAudioOutput final : public AudioOutput {
 public:
  SdlAudioOutput(AudioRender render) : render_(std::move(render)) {}
  ~SdlAudioOutput() override {
    if (device_ != 0) SDL_CloseAudioDevice(device_);  // joins SDL's audio thread
    std::lock_guard lock(g_subsystem_mutex);
    if (--g_open_devices == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  AudioFormat format() const override { return format_; }

  static void callback(void* self, Uint8* stream, int len) {
    auto* out = static_cast<SdlAudioOutput*>(self);
    const std::span<float> block(reinterpret_cast<float*>(stream),
                                 static_cast<std::size_t>(len) / sizeof(float));
    (void)out->render_(block, out->format_);
  }

  AudioRender render_;
  AudioFormat format_;
  SDL_AudioDeviceID device_ = 0;
};

}  // namespace

expected<std::unique_ptr<AudioOutput>, std::string> open_default_audio_output(AudioRender render) {
  {
    std::lock_guard lock(g_subsystem_mutex);
    if (g_open_devices == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
      return unexpected(std::string(SDL_GetError()));
    ++g_open_devices;
  }
  // From here on the destructor undoes the subsystem's count.
  auto output = std::make_unique<SdlAudioOutput>(std::move(render));
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;  // about 21 ms a block
  want.callback = &SdlAudioOutput::callback;
  want.userdata = output.get();
  SDL_AudioSpec have{};
  // SDL converts the sample format and channel count when the device differs; a different rate
  // is taken as it is, so that the player resamples only once.
  output->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (output->device_ == 0) return unexpected(std::string(SDL_GetError()));
  output->format_ = AudioFormat{static_cast<std::uint32_t>(have.freq), 2};
  SDL_PauseAudioDevice(output->device_, 0);
  return std::unique_ptr<AudioOutput>(std::move(output));
}

}  // namespace ostrel::platform
