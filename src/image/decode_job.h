// The background decode of a still picture for the projection, as content loading starts it,
// and the load stamps that keep an older, slower decode from replacing a newer load.
//
// Every content load (image or video) and every clear of the projection takes a new stamp from
// the loop's `LoadSequence`; a decode carries the stamp of its load, and its result is used only
// while that stamp is still the newest. The dispatcher checks again when it applies the result,
// because a newer load can start between the decode's hand-over and its dispatch.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/image.h"

namespace ostrel::image {

class LoadSequence {
 public:
  // Loop thread only. Starts a new load (or marks a clear): every earlier stamp is stale now.
  std::uint64_t begin_load() { return latest_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Called from any thread.
  bool is_latest(std::uint64_t stamp) const { return latest_.load(std::memory_order_acquire) == stamp; }
  std::uint64_t latest() const { return latest_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

// Moved whole into the decode thread.
struct MediaDecodeJob {
  std::string path;                 // the item's local_path
  float initial_yaw_offset = 0.0f;  // degrees, handed on with the picture
  bool auto_play = false;
  std::uint64_t load_sequence = 0;               // stamp of the load that started this decode
  std::shared_ptr<const LoadSequence> sequence;  // absent: the result is never stale
  std::uint32_t max_texture_size = 0;            // renderer's limit per side; 0: no limit

  // Told the picture's final size once its header is read, before its pixels are decoded (a
  // texture for it can be made meanwhile); may be absent.
  std::function<void(ImageSize size)> on_size;
  // Hands the picture to the loop (sends ApplyDecodedImage); absent when the loop's command
  // sender was not set, and the picture is then dropped with a warning.
  std::function<void(SharedEquirectImage image, const MediaDecodeJob& job)> deliver;
  // Records a failure in the shared state: `last_error` := text, playback state stopped.
  std::function<void(const std::string& last_error)> report_failure;
  // Called last on the decode thread whatever the outcome (after the hand-over of a picture);
  // may be absent.
  std::function<void()> on_finished;
};

struct MediaDecodeOutcome {
  enum class Kind { Decoded, Failed, Superseded } kind = Kind::Failed;
  SharedEquirectImage image;  // Decoded
  std::string error;          // Failed: why, as the codecs word it
};

// Decodes the job's file (the pure part: no hand-over). Logs the WARN when the picture was
// scaled down to the texture limit; a job whose stamp is already stale is not decoded.
MediaDecodeOutcome decode_media_job(const MediaDecodeJob& job);

// "Cannot load {path}: {error}".
std::string cannot_load_text(const std::string& path, const std::string& error);

// The decode thread's body: logs its start, decodes, then delivers the picture or reports the
// failure ("Failed to load content: {} ({})" and `last_error`). A result whose load was
// superseded meanwhile is dropped, success or failure alike.
void run_media_decode(MediaDecodeJob job);

}  // namespace ostrel::image
