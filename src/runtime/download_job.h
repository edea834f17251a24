// Media download jobs: the task that turns an address into a library item through yt-dlp (up to
// four attempts with live progress), the merge and the registration, and the job list's small
// operations that the download and job routes and shutdown share.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_pipeline/media_pipeline.h"
#include "runtime/shared_state.h"
#include "util/uuid.h"

namespace ostrel::runtime {

// The download job list: `SharedState::media_jobs`.
using MediaJobList = Guarded<std::vector<media_pipeline::MediaJob>>;

// What a job's task works with, copied when the job is started.
struct DownloadJobInput {
  Uuid job_id;
  std::string url;
  std::string quality;                 // the caller's text, after its default
  std::filesystem::path ytdlp;         // the yt-dlp path when the request was handled
  std::filesystem::path job_base_dir;  // the job folder is this joined with the job id
  std::filesystem::path media_dir;     // where the registration puts the file
  MediaJobList jobs;
  SharedStateHandle state;  // for ffmpeg's path and the media library
  bool loop = false;
  // The test-only resolve overrides (loopback entries only) the job's egress filter honours.
  std::vector<std::string> resolve_overrides;
};

// The waits between failed attempts 1-2, 2-3 and 3-4.
inline constexpr std::array<std::chrono::seconds, 3> kDownloadRetryWaits{
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(45)};
inline constexpr unsigned kDownloadAttempts = 4;

// Called from any thread. Sets the first job with the id to this status, progress and error
// (absent clears it) and `updated_at` to now; nothing when no job has the id.
void update_download_job(const MediaJobList& jobs, const Uuid& id, media_pipeline::MediaJobStatus status,
                         double progress, std::optional<std::string> error);
// Called from any thread. True when the first job with the id is cancelled.
bool is_download_job_cancelled(const MediaJobList& jobs, const Uuid& id);
// Removes the job folder with its contents when it exists (info "Cleaned up job directory: {}",
// or warn "Failed to clean up job directory {}: {}").
void cleanup_download_job_files(const std::filesystem::path& job_dir);

// The job's thread. The whole job: up to four yt-dlp attempts (progress stored at most twice a
// second), the merge and the registration; every outcome lands in the job record and the log.
// Files yt-dlp has finished are asked for their stream kind, and the thumbnail is started from
// the first finished video file, while yt-dlp still runs. The job reads complete before its
// folder is removed (a large download takes a while to delete).
// `stop` wakes it when the job is cancelled: a running yt-dlp is ended with what it started and
// reaped before the folder goes, a retry wait ends at once.
void run_download_job(const DownloadJobInput& input, media_pipeline::DownloadStop& stop,
                      media_pipeline::JobClock& clock);

// Called from any thread. Starts the job's task on a thread of its own and returns at once.
void spawn_download_job(const media_pipeline::MediaJob& job, DownloadJobInput input,
                        const std::shared_ptr<media_pipeline::DownloadRuns>& runs);

enum class CancelResult { NotFound, Cancelled, Unchanged };
// Called from any thread. Cancels an active job (status cancelled, `updated_at` now) and wakes
// its task; a job that has ended is left as it is.
CancelResult cancel_download_job(const MediaJobList& jobs, media_pipeline::DownloadRuns& runs,
                                 const Uuid& id);

}  // namespace ostrel::runtime
