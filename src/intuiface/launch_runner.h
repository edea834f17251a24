// Intuiface experience launch jobs: the task that checks the selected Player, asks the cloud to
// play (or download then play) an experience on it and waits until the experience is staged
// locally and the Player is active, and the job list's operations that the launch, read and
// cancel routes call. Cancelling is local only: once the launch request has left, the cloud is
// told nothing more, and every reply says so ("local_wait_only").
//
// Sections: the reply, the job list, the Player check, the task.
#pragma once
// g++ 12 reports a false mismatched-new-delete for Asio's coroutine frames; off for the files
// that define the task's coroutines, as in the control server's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "intuiface/cloud.h"
#include "intuiface/launch_jobs.h"
#include "util/expected.h"
#include "util/http_client.h"
#include "util/uuid.h"

namespace ostrel::intuiface {

// ---- The reply ---------------------------------------------------------------------------------

// What the three routes answer for a job, members in this order; times in UTC with "Z".
struct IntuifaceLaunchJob {
  std::string job_id;
  std::string experience_id;
  std::string action;
  bool downloaded = false;
  std::string state;
  std::string message;
  std::optional<float> progress_percent;  // null when absent
  std::string cancel_scope = "local_wait_only";
  std::string created_at;
  std::string updated_at;
};
IntuifaceLaunchJob launch_job_reply(const LaunchJobEntry& entry);
// The compact JSON text of a reply.
std::string launch_job_reply_text(const IntuifaceLaunchJob& reply);

// ---- The job list (shared state's lock first, then the list's) ---------------------------------

// Called from any thread. Sets state, message, progress and updated_at of the first job with the
// id, whatever its state was; nothing for an unknown id.
void update_launch_job(const LaunchJobList& jobs, const Uuid& job_id, LaunchJobState to, std::string message,
                       std::optional<float> progress);
// Called from any thread. The job's cancel flag; false for an unknown id.
bool is_launch_job_cancelled(const LaunchJobList& jobs, const Uuid& job_id);
// Called from any thread. A submitted or running job becomes cancelled ("Launch cancelled
// locally", its progress kept), its flag set and its task woken; a finished job is left as it
// is. The job's reply after that, or none for an unknown id.
std::optional<IntuifaceLaunchJob> cancel_launch_job(const LaunchJobList& jobs, const Uuid& job_id);
// Called from any thread. The reply of the first job with the id.
std::optional<IntuifaceLaunchJob> find_launch_job(const LaunchJobList& jobs, const Uuid& job_id);

// ---- The Player check --------------------------------------------------------------------------

using LaunchClock = std::function<std::chrono::steady_clock::time_point()>;
// How long a positive Player check serves every job without asking the cloud again.
inline constexpr std::chrono::seconds kActivePlayerCacheTime{5};

// Blocking. The selected Player's id as the cloud spells it when the cloud reports it active
// (a positive answer is remembered in `cache` for 5 seconds on `now`'s clock, keyed by
// normalize_id), else "No active Intuiface Player was found", or the cloud's own error.
[[nodiscard]] expected<std::string, IntuifaceError> check_selected_player_active(
    const ActivePlayers& cache, const IntuifaceCloud& cloud, const std::string& selected_id,
    std::chrono::steady_clock::time_point now);
// Called from any thread. The next check of this Player asks the cloud again.
void forget_active_player(const ActivePlayers& cache, std::string_view selected_id);

// ---- The task ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kStagedLaunchDeadline{75};
inline constexpr std::chrono::seconds kDownloadLaunchDeadline{120};
inline constexpr std::chrono::milliseconds kLaunchCyclePause{1500};

// What a launch task works with, copied when its job is made; later changes of the settings do
// not reach it.
struct LaunchTaskInput {
  std::string api_key;
  std::string base_url;     // the cloud API's base address
  std::string selected_id;  // the selected Player, or ALL_PLAYERS_ID
  std::string experience_id;
  std::string cloud_path;  // "/experiences/playExperience" or "/experiences/pushThenPlayExperience"
  std::string action;      // "play" or "download_then_play"
  Uuid job_id;
  bool downloaded = false;
  std::shared_ptr<LaunchWakeSignal> wake;
  LaunchJobList jobs;            // the shared state's list, which holds this job
  ActivePlayers active_players;  // the shared state's Player checks
  std::shared_ptr<const util::HttpClient> http;
  // The server the task runs on: blocking work on its pool, the task resuming on the server's
  // thread afterwards (an exception of the work is rethrown there) ...
  std::function<boost::asio::awaitable<void>(std::function<void()>)> run_blocking;
  // ... a post to the server's thread from any other thread, dropped once the server stops ...
  std::function<void(std::function<void()>)> post;
  // ... and how a failure reads in the job's message.
  std::function<std::string(const IntuifaceError&)> failure_text;
  LaunchClock now = [] { return std::chrono::steady_clock::now(); };  // the deadlines' and cache's clock
  std::chrono::milliseconds cycle_pause = kLaunchCyclePause;
};

// A new launch of the experience on the selected Player: its job entry (not yet in the list) and
// the task's input from the settings, the job and whether the experience is staged already (a
// play, else a download then play). What the server gives (the job list, the Player checks,
// run_blocking, post, failure_text) is left for the caller to fill. The settings hold a key.
struct NewLaunch {
  LaunchJobEntry entry;
  LaunchTaskInput input;
};
NewLaunch new_launch(const IntuifaceCloudSettings& settings, const std::string& experience_id,
                     bool downloaded, std::shared_ptr<const util::HttpClient> http);

// The whole launch on the server thread's runtime: the Player check, the cloud request (both cut
// short by the job's wake-up signal; an abandoned request ends on its pool thread and its answer
// is dropped), then the wait for staging and playback. Reports only through update_launch_job.
boost::asio::awaitable<void> intuiface_play_job(LaunchTaskInput input);

}  // namespace ostrel::intuiface
