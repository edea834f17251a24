// Sections: the job list, the job task, starting and cancelling.
#include "runtime/download_job.h"

#include <utility>

#include <fmt/format.h>

#include "media_pipeline/log_target.h"
#include "platform/fs.h"
#include "runtime/media_ingest.h"
#include "util/egress_proxy.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;
using media_pipeline::MediaJob;
using media_pipeline::MediaJobStatus;

namespace {

// The least time between two stored progress readings of one job.
constexpr std::chrono::milliseconds kProgressInterval{500};

MediaJob* find_job(std::vector<MediaJob>& jobs, const Uuid& id) {
  for (MediaJob& job : jobs)
    if (job.id == id) return &job;
  return nullptr;
}

}  // namespace

// ---- The job list ---------------------------------------------------------------------------------

void update_download_job(const MediaJobList& jobs, const Uuid& id, MediaJobStatus status, double progress,
                         std::optional<std::string> error) {
  jobs.with_write([&](std::vector<MediaJob>& list) {
    MediaJob* job = find_job(list, id);
    if (job == nullptr) return;
    job->status = status;
    job->progress_percent = progress;
    job->error_message = std::move(error);
    job->updated_at = UtcDateTime::now();
  });
}

bool is_download_job_cancelled(const MediaJobList& jobs, const Uuid& id) {
  return jobs.with_read([&](const std::vector<MediaJob>& list) {
    for (const MediaJob& job : list)
      if (job.id == id) return job.status == MediaJobStatus::Cancelled;
    return false;
  });
}

void cleanup_download_job_files(const fs::path& job_dir) {
  std::error_code ec;
  if (!fs::exists(job_dir, ec)) return;
  fs::remove_all(job_dir, ec);
  if (ec) {
    log::warn(media_pipeline::kTarget, "Failed to clean up job directory {}: {}", job_dir.string(),
              platform::os_error_text(ec.value()));
    return;
  }
  log::info(media_pipeline::kTarget, "Cleaned up job directory: {}", job_dir.string());
}

// ---- The job task -----------------------------------------------------------------------------

namespace {

// The job's own changes while it runs never undo a cancel that came in between: each applies
// only while the job is not cancelled. False when it was cancelled.
bool advance_unless_cancelled(const MediaJobList& jobs, const Uuid& id, MediaJobStatus status,
                              double progress) {
  return jobs.with_write([&](std::vector<MediaJob>& list) {
    MediaJob* job = find_job(list, id);
    if (job == nullptr) return true;
    if (job->status == MediaJobStatus::Cancelled) return false;
    job->status = status;
    job->progress_percent = progress;
    job->error_message.reset();
    job->updated_at = UtcDateTime::now();
    return true;
  });
}

// The folder goes before the record shows the failure, so that a failed job has nothing left.
void fail_job(const DownloadJobInput& in, const fs::path& job_dir, std::string message) {
  cleanup_download_job_files(job_dir);
  update_download_job(in.jobs, in.job_id, MediaJobStatus::Failed, 0.0, std::move(message));
}

// Stops at a check point when the job was cancelled: logs `what`, removes the folder.
bool cancelled_at(const DownloadJobInput& in, const fs::path& job_dir, std::string_view what) {
  if (!is_download_job_cancelled(in.jobs, in.job_id)) return false;
  log::info(media_pipeline::kTarget, "{}: job {}", what, in.job_id.to_string());
  cleanup_download_job_files(job_dir);
  return true;
}

std::string_view attempt_warning(media_pipeline::YtdlpRunOutcome::Kind kind) {
  using Kind = media_pipeline::YtdlpRunOutcome::Kind;
  if (kind == Kind::SpawnFailed) return "spawn error for";
  if (kind == Kind::WaitFailed) return "error for";
  return "failed for";
}

std::string final_failure(const media_pipeline::YtdlpRunOutcome& outcome) {
  using Kind = media_pipeline::YtdlpRunOutcome::Kind;
  if (outcome.kind == Kind::SpawnFailed)
    return fmt::format("yt-dlp spawn error after {} attempts: {}", kDownloadAttempts, outcome.reason);
  if (outcome.kind == Kind::WaitFailed)
    return fmt::format("yt-dlp process error after {} attempts: {}", kDownloadAttempts, outcome.reason);
  return fmt::format("yt-dlp failed after {} attempts: {}", kDownloadAttempts, outcome.reason);
}

}  // namespace

void run_download_job(const DownloadJobInput& in, media_pipeline::DownloadStop& stop,
                      media_pipeline::JobClock& clock) {
  using Kind = media_pipeline::YtdlpRunOutcome::Kind;
  const std::string id_text = in.job_id.to_string();
  const fs::path job_dir = in.job_base_dir / id_text;
  std::error_code ec;
  fs::create_directories(job_dir, ec);  // a failure shows in the attempts
  const fs::path output_template = fs::path(util::lossy_utf8((job_dir / "%(id)s.%(ext)s").string()));
  // Every connection yt-dlp makes for the job, each redirect included, goes through the egress
  // filter; a target it refused fails the job at once (another attempt would meet the same rule).
  auto egress = util::EgressSession::open(in.resolve_overrides);
  if (!egress) {
    fail_job(in, job_dir, egress.error());
    return;
  }
  const std::vector<std::string> args = media_pipeline::ytdlp_download_with_progress(
      media_pipeline::select_download_format(in.quality), output_template, in.url, egress->proxy_url());

  for (unsigned made = 0;; ++made) {
    if (cancelled_at(in, job_dir, "Download cancelled")) return;
    const double base = 25.0 * made;
    if (!advance_unless_cancelled(in.jobs, in.job_id, MediaJobStatus::Downloading, base)) continue;

    media_pipeline::DownloadProgress progress(made);
    std::optional<std::chrono::steady_clock::time_point> stored_at;
    const auto on_line = [&](std::string_view line) {
      if (!progress.feed_line(line)) return;
      const auto now = clock.now();
      if (stored_at && now - *stored_at < kProgressInterval) return;
      stored_at = now;
      (void)advance_unless_cancelled(in.jobs, in.job_id, MediaJobStatus::Downloading, progress.percent());
    };
    const media_pipeline::YtdlpRunOutcome outcome =
        media_pipeline::run_ytdlp_download(in.ytdlp, args, stop, on_line);
    if (outcome.kind == Kind::Stopped) {
      log::info(media_pipeline::kTarget, "Download cancelled during yt-dlp: job {}", id_text);
      cleanup_download_job_files(job_dir);
      return;
    }
    if (outcome.kind == Kind::Succeeded) break;
    if (const auto refused = egress->first_refusal()) {
      fail_job(in, job_dir, fmt::format("Download address refused: {}", util::egress_refusal_text(*refused)));
      return;
    }

    const unsigned attempts = made + 1;
    if (attempts >= kDownloadAttempts) {
      fail_job(in, job_dir, final_failure(outcome));
      return;
    }
    log::warn(media_pipeline::kTarget, "Download attempt {}/{} {} job {}: {}", attempts, kDownloadAttempts,
              attempt_warning(outcome.kind), id_text, outcome.reason);
    // A cancel ends the wait at once; the check at the top of the next attempt then stops.
    (void)stop.wait(clock, kDownloadRetryWaits[made]);
  }

  if (cancelled_at(in, job_dir, "Download cancelled before ffmpeg merge")) return;
  const std::optional<fs::path> ffmpeg =
      in.state.with_read([](const SharedState& s) { return s.tools.ffmpeg; });
  if (!ffmpeg) {
    fail_job(in, job_dir, "FFMPEG_NOT_FOUND");
    return;
  }
  auto streams = media_pipeline::pick_download_streams(job_dir, *ffmpeg);
  if (!streams) {
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA: " + streams.error());
    return;
  }
  // The merge copies the picture's stream as it is, so the thumbnail is made from the picture's
  // own file while the merge runs, and the registration probes the merged file while it is still
  // being made, instead of each waiting for the one before.
  std::optional<std::string> thumbnail;
  std::jthread thumbnailer = spawn_thread(
      "ostrel-thumbnail",
      [&thumbnail, video = streams->video, tool = *ffmpeg,
       folder = in.state.with_read([](const SharedState& s) { return s.paths.thumbnails_dir; })] {
        thumbnail = media_pipeline::generate_video_thumbnail(video, folder, tool);
      });
  const auto made_thumbnail = [&]() -> std::optional<std::string> {
    if (thumbnailer.joinable()) thumbnailer.join();
    return std::exchange(thumbnail, std::nullopt);
  };
  const auto drop_thumbnail = [&] {
    if (const auto made = made_thumbnail()) fs::remove(*made, ec);
  };
  const auto merged = media_pipeline::merge_download_streams(job_dir, *streams, *ffmpeg);
  if (!merged) {
    drop_thumbnail();
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA: " + merged.error());
    return;
  }
  if (cancelled_at(in, job_dir, "Download cancelled after ffmpeg merge")) {
    drop_thumbnail();
    return;
  }
  const std::optional<Uuid> content =
      register_downloaded_media(job_dir, in.media_dir, in.url, in.quality, in.state, in.loop, made_thumbnail);
  drop_thumbnail();  // none is left unless the registration ended before it took it
  if (!content) {
    // The registration logged its own reason; the record keeps the text callers know.
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA");
    return;
  }
  // The folder goes first, so that a job read as complete has nothing left behind.
  fs::remove_all(job_dir, ec);
  in.jobs.with_write([&](std::vector<MediaJob>& list) {
    MediaJob* job = find_job(list, in.job_id);
    if (job == nullptr) return;
    job->status = MediaJobStatus::Complete;
    job->progress_percent = 100.0;
    job->content_id = *content;
    job->error_message.reset();
    job->updated_at = UtcDateTime::now();
  });
  log::info(media_pipeline::kTarget, "Download complete: job {}", id_text);
}

// ---- Starting and cancelling --------------------------------------------------------------------

void spawn_download_job(const MediaJob& job, DownloadJobInput input,
                        const std::shared_ptr<media_pipeline::DownloadRuns>& runs) {
  input.job_id = job.id;
  runs->start(job.id, [input = std::move(input), &clock = runs->clock()](media_pipeline::DownloadStop& stop) {
    run_download_job(input, stop, clock);
  });
}

CancelResult cancel_download_job(const MediaJobList& jobs, media_pipeline::DownloadRuns& runs,
                                 const Uuid& id) {
  const CancelResult result = jobs.with_write([&](std::vector<MediaJob>& list) {
    MediaJob* job = find_job(list, id);
    if (job == nullptr) return CancelResult::NotFound;
    if (!media_pipeline::is_active(job->status)) return CancelResult::Unchanged;
    job->status = MediaJobStatus::Cancelled;
    job->updated_at = UtcDateTime::now();
    return CancelResult::Cancelled;
  });
  if (result == CancelResult::Cancelled) runs.stop(id);
  return result;
}

}  // namespace ostrel::runtime
