// Sections: the job list, the job task, starting and cancelling.
#include "runtime/download_job.h"

#include <mutex>
#include <set>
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

// Work on the files of a job that yt-dlp has finished while it still runs, so that none of it
// waits for yt-dlp's end: the first stream's kind of each (the merge's pick takes the answers of
// files unchanged since) and the thumbnail from the first finished file named as a video. The
// thumbnail is kept when the picked picture is that file's (the merge copies it unchanged), else
// made again from the picked file. Job thread only; the work runs on threads of its own.
class FinishedFileWork {
 public:
  FinishedFileWork(fs::path job_dir, std::optional<fs::path> ffmpeg, fs::path thumbnails_dir)
      : job_dir_(std::move(job_dir)),
        ffmpeg_(std::move(ffmpeg)),
        thumbnails_dir_(std::move(thumbnails_dir)) {}
  FinishedFileWork(const FinishedFileWork&) = delete;
  FinishedFileWork& operator=(const FinishedFileWork&) = delete;
  // A thumbnail nobody took is deleted.
  ~FinishedFileWork() { discard_thumbnail(); }

  // Starts the work on each destination that now stands whole under its own name in the job
  // folder; each file once.
  void take(const std::vector<std::string>& destinations) {
    if (!ffmpeg_) return;
    for (const std::string& text : destinations) {
      const fs::path path(text);
      if (path.parent_path() != job_dir_ || seen_.contains(path)) continue;
      std::optional<media_pipeline::FileStreamKind> file = media_pipeline::stamp_file(path);
      if (!file) continue;  // still a ".part" file, or never made
      seen_.insert(path);
      if (!thumbnail_source_ && media_pipeline::is_video_path(path)) start_thumbnail(*file);
      probes_.push_back(spawn_thread("ostrel-stream-kind", [this, file = std::move(*file), tool = *ffmpeg_] {
        // A failure to ask is left to the pick, which asks again.
        auto asked = media_pipeline::probe_stream_kind(file, tool);
        if (!asked) return;
        std::lock_guard lock(mutex_);
        kinds_.push_back(std::move(*asked));
      }));
    }
  }

  // The answers asked of `ffmpeg`'s ffprobe (none when the tool changed since), once all are in.
  std::vector<media_pipeline::FileStreamKind> kinds(const fs::path& ffmpeg) {
    for (std::jthread& probe : probes_)
      if (probe.joinable()) probe.join();
    probes_.clear();
    if (ffmpeg_ != ffmpeg) return {};
    std::lock_guard lock(mutex_);
    return kinds_;
  }

  // Makes sure a thumbnail of the picked `video` is under way: the early one when it shows the
  // same picture, was made by `ffmpeg` and its file is unchanged since (a later attempt may have
  // written it again), else a new one from `video`.
  void thumbnail_of(const fs::path& video, const std::vector<media_pipeline::FileStreamKind>& picked,
                    const fs::path& ffmpeg) {
    if (thumbnail_source_ && ffmpeg_ == ffmpeg &&
        media_pipeline::shows_same_picture(thumbnail_source_->path, video, picked)) {
      const auto now = media_pipeline::stamp_file(thumbnail_source_->path);
      if (now && now->size == thumbnail_source_->size && now->changed == thumbnail_source_->changed) return;
    }
    discard_thumbnail();
    ffmpeg_ = ffmpeg;
    media_pipeline::FileStreamKind source;
    source.path = video;
    start_thumbnail(source);
  }

  // Waits for the thumbnail and hands it over (the caller then owns its file).
  std::optional<std::string> take_thumbnail() {
    if (thumbnailer_.joinable()) thumbnailer_.join();
    return std::exchange(thumbnail_, std::nullopt);
  }

  // Stops the thumbnail and deletes it when it was made.
  void discard_thumbnail() {
    if (thumbnailer_.joinable()) {
      thumbnailer_.request_stop();
      thumbnailer_.join();
    }
    thumbnail_source_.reset();
    std::error_code ec;
    if (const auto made = std::exchange(thumbnail_, std::nullopt)) fs::remove(*made, ec);
  }

 private:
  void start_thumbnail(media_pipeline::FileStreamKind source) {
    thumbnail_source_ = std::move(source);
    thumbnailer_ =
        spawn_thread("ostrel-thumbnail", [this, from = thumbnail_source_->path, folder = thumbnails_dir_,
                                          tool = ffmpeg_](std::stop_token stop) {
          thumbnail_ = media_pipeline::generate_video_thumbnail(from, folder, tool, std::move(stop));
        });
  }

  const fs::path job_dir_;
  std::optional<fs::path> ffmpeg_;
  const fs::path thumbnails_dir_;
  std::set<fs::path> seen_;
  std::mutex mutex_;
  std::vector<media_pipeline::FileStreamKind> kinds_;  // guarded by mutex_
  std::vector<std::jthread> probes_;
  std::optional<media_pipeline::FileStreamKind> thumbnail_source_;  // the file as it was at the start
  std::optional<std::string> thumbnail_;  // written by the thumbnailer until it is joined
  std::jthread thumbnailer_;              // last: ended first, before the members it writes
};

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
  FinishedFileWork early = in.state.with_read([&](const SharedState& s) {
    return FinishedFileWork(job_dir, s.tools.ffmpeg, s.paths.thumbnails_dir);
  });

  for (unsigned made = 0;; ++made) {
    if (cancelled_at(in, job_dir, "Download cancelled")) return;
    const double base = 25.0 * made;
    if (!advance_unless_cancelled(in.jobs, in.job_id, MediaJobStatus::Downloading, base)) continue;

    media_pipeline::DownloadProgress progress(made);
    std::optional<std::chrono::steady_clock::time_point> stored_at;
    const auto on_line = [&](std::string_view line) {
      const bool rose = progress.feed_line(line);
      early.take(progress.take_finished_destinations());
      if (!rose) return;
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
      early.discard_thumbnail();
      fail_job(in, job_dir, fmt::format("Download address refused: {}", util::egress_refusal_text(*refused)));
      return;
    }

    const unsigned attempts = made + 1;
    if (attempts >= kDownloadAttempts) {
      early.discard_thumbnail();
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
    early.discard_thumbnail();
    fail_job(in, job_dir, "FFMPEG_NOT_FOUND");
    return;
  }
  std::vector<media_pipeline::FileStreamKind> kinds = early.kinds(*ffmpeg);
  auto streams = media_pipeline::pick_download_streams(job_dir, *ffmpeg, kinds);
  if (!streams) {
    early.discard_thumbnail();
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA: " + streams.error());
    return;
  }
  // The merge copies the picture's stream as it is, so the thumbnail is made from the picture's
  // own file (when yt-dlp finished it early, from then on) while the merge runs, and the
  // registration probes the merged file while it is still being made, instead of each waiting
  // for the one before.
  early.thumbnail_of(streams->video, kinds, *ffmpeg);
  const auto merged = media_pipeline::merge_download_streams(job_dir, *streams, *ffmpeg);
  if (!merged) {
    early.discard_thumbnail();
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA: " + merged.error());
    return;
  }
  if (cancelled_at(in, job_dir, "Download cancelled after ffmpeg merge")) {
    early.discard_thumbnail();
    return;
  }
  const std::optional<Uuid> content = register_downloaded_media(
      job_dir, in.media_dir, in.url, in.quality, in.state, in.loop, [&] { return early.take_thumbnail(); });
  early.discard_thumbnail();  // none is left unless the registration ended before it took it
  if (!content) {
    // The registration logged its own reason; the record keeps the text callers know.
    fail_job(in, job_dir, "MISSING_SPHERICAL_METADATA");
    return;
  }
  in.jobs.with_write([&](std::vector<MediaJob>& list) {
    MediaJob* job = find_job(list, in.job_id);
    if (job == nullptr) return;
    job->status = MediaJobStatus::Complete;
    job->progress_percent = 100.0;
    job->content_id = *content;
    job->error_message.reset();
    job->updated_at = UtcDateTime::now();
  });
  // Then the folder goes with what the download left in it (removing large files takes a while,
  // which the job's answer does not wait for).
  fs::remove_all(job_dir, ec);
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
