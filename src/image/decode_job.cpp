#include "image/decode_job.h"

#include "image/image.h"
#include "util/log.h"

namespace ostrel::image {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";

bool stale(const MediaDecodeJob& job) { return job.sequence && !job.sequence->is_latest(job.load_sequence); }

}  // namespace

std::string cannot_load_text(const std::string& path, const std::string& error) {
  return "Cannot load " + path + ": " + error;
}

MediaDecodeOutcome decode_media_job(const MediaDecodeJob& job) {
  MediaDecodeOutcome out;
  if (stale(job)) {
    out.kind = MediaDecodeOutcome::Kind::Superseded;
    return out;
  }
  DecodeLimits limits;
  limits.max_dimension = job.max_texture_size;
  auto decoded = decode_image_file(job.path, limits, job.on_size);
  if (!decoded) {
    out.kind = MediaDecodeOutcome::Kind::Failed;
    out.error = decoded.error();
    return out;
  }
  if (decoded->scaled()) {
    log::warn(kTarget, "Image {} is {}x{}, larger than the maximum texture size {}; scaled down to {}x{}",
              job.path, decoded->source_width, decoded->source_height, job.max_texture_size, decoded->width,
              decoded->height);
  }
  auto image = std::make_shared<EquirectImage>();
  image->width = decoded->width;
  image->height = decoded->height;
  image->rgba = std::move(decoded->rgba);
  out.kind = MediaDecodeOutcome::Kind::Decoded;
  out.image = std::move(image);
  return out;
}

void run_media_decode(MediaDecodeJob job) {
  log::info(kTarget, "Starting background thread for media decode: {}", job.path);
  MediaDecodeOutcome out = decode_media_job(job);
  // A newer load started while this one decoded: its picture (or failure) must not replace it.
  if (out.kind != MediaDecodeOutcome::Kind::Superseded && stale(job))
    out.kind = MediaDecodeOutcome::Kind::Superseded;
  switch (out.kind) {
    case MediaDecodeOutcome::Kind::Decoded:
      if (job.deliver) {
        job.deliver(std::move(out.image), job);
      } else {
        log::warn(kTarget, "image_cmd_tx not set — image decode result dropped");
      }
      break;
    case MediaDecodeOutcome::Kind::Failed:
      log::warn(kTarget, "Failed to load content: {} ({})", job.path, out.error);
      if (job.report_failure) job.report_failure(cannot_load_text(job.path, out.error));
      break;
    case MediaDecodeOutcome::Kind::Superseded:
      log::debug(kTarget, "Decoded picture {} dropped: a newer content load replaced it", job.path);
      break;
  }
  if (job.on_finished) job.on_finished();
}

}  // namespace ostrel::image
