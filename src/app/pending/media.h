// Stand-in until the media pipeline and video playback areas provide their records.
// Replace with the owning area's header.
#pragma once
#include <string>

namespace ostrel::media_pipeline {

enum class MediaJobStatus {
  Queued = 0,
  Downloading = 1,
  Transcoding = 2,
  Complete = 3,
  Failed = 4,
  Cancelled = 5
};

struct MediaJob {
  std::string id;
  MediaJobStatus status = MediaJobStatus::Queued;
};

// Progress of the background fetch of the helper tools, shown by the operator overlay.
struct ToolBootstrapStatus {
  enum class Kind { Idle, Checking, Downloading, Extracting, Done } kind = Kind::Idle;
  std::string tool;  // with Downloading and Extracting
  int percent = 0;   // with Downloading
};

}  // namespace ostrel::media_pipeline

namespace ostrel::video_stream {
// The running video worker's handle (latest-frame slot and status); owned by video playback.
struct VideoWorkerHandle;
}  // namespace ostrel::video_stream
