// Video playback: the video worker thread ("ostrel-video-worker") behind its handle. The loop and
// the control server reach the worker only through `VideoWorkerHandle` and `VideoPlayback`.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/expected.h"

namespace ostrel::video_stream {

// FIXME: opaque until the video worker exists; it then holds the command sender, the status,
// the pending seek, the latest-frame slot, the frame buffer and the playback clock.
struct VideoWorkerHandle;

// The stream state of a running worker, as the keys and the unload log line need it.
struct StreamView {
  enum class Phase { Idle, Playing, Paused } phase = Phase::Idle;  // resolving/buffering count as playing
  bool stream_idle = true;                                         // the worker's state is Idle
  bool is_live = false;
  double position_secs = 0.0;  // seconds
  // The worker's own name of its stream state ("Idle", "Resolving", "Buffering", "Playing",
  // "Paused", "Ended", "Error"), as log lines show it.
  std::string state_name = "Idle";
};

// What the loop asks of a running worker.
enum class VideoControl { Resume, Pause, Stop };

// A local file to play from its start offset.
struct LocalVideo {
  std::filesystem::path file;
  std::filesystem::path ytdlp;  // the located helper tools
  std::filesystem::path ffmpeg;
  double start_offset_secs = 0.0;  // seconds
};

// What the loop calls on video playback: each call is given the shared state's worker handle,
// null while no worker runs. Loop thread only.
class VideoPlayback {
 public:
  using Worker = std::shared_ptr<VideoWorkerHandle>;
  virtual ~VideoPlayback() = default;
  // The worker's stream, nullopt without a worker.
  virtual std::optional<StreamView> stream(const Worker& worker) const = 0;
  // Nothing without a worker.
  virtual void control(const Worker& worker, VideoControl control) = 0;
  // Stops the playback and takes the worker's frames off the renderer's path; the worker stays,
  // idle.
  virtual void stop(const Worker& worker) = 0;
  // Starts a worker when `worker` is null, then plays `video` on it; the worker that plays, or
  // the reason nothing plays (a text for the log line).
  [[nodiscard]] virtual expected<Worker, std::string> play_local(Worker worker, const LocalVideo& video) = 0;
};

// The build's video playback (one object for the whole process).
VideoPlayback& video_playback();

}  // namespace ostrel::video_stream
