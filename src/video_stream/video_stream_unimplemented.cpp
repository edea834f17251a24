// FIXME: stands in for the video worker until it is built; the build drops this file once
// video_stream/video_stream.cpp exists. It never starts a worker, so there is never one to
// control.
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {
namespace {

class NoVideoPlayback final : public VideoPlayback {
 public:
  std::optional<StreamView> stream(const Worker&) const override { return std::nullopt; }
  void control(const Worker&, VideoControl) override {}
  void stop(const Worker&) override {}
  expected<Worker, std::string> play_local(Worker, const LocalVideo&) override {
    return unexpected(std::string("Local video playback is not part of this build"));
  }
};

}  // namespace

VideoPlayback& video_playback() {
  static NoVideoPlayback playback;
  return playback;
}

}  // namespace ostrel::video_stream
