// Intuiface experience launch jobs: the task that checks the selected Player, asks the cloud to
// play (or download then play) an experience on it and waits until the experience is staged
// locally and the Player is active; the job list's operations; the launch, read and cancel
// routes under /api/v1/intuiface/cloud/play. Cancelling is local only: once the launch request
// has left, the cloud is told nothing more, and every reply says so ("local_wait_only").
//
// Sections: the reply, the job list, the Player check, the task, the routes.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/coro.h"
#include "api/error.h"
#include "api/intuiface_cloud.h"
#include "api/router.h"
#include "runtime/launch_jobs.h"
#include "runtime/shared_state.h"
#include "util/expected.h"
#include "util/http_client.h"
#include "util/uuid.h"

namespace ostrel::api {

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
IntuifaceLaunchJob launch_job_reply(const runtime::LaunchJobEntry& entry);
// The compact JSON text of a reply.
std::string launch_job_reply_text(const IntuifaceLaunchJob& reply);

// ---- The job list (shared state's lock first, then the list's) ---------------------------------

// Called from any thread. Sets state, message, progress and updated_at of the first job with the
// id, whatever its state was; nothing for an unknown id.
void update_launch_job(const runtime::SharedStateHandle& state, const Uuid& job_id,
                       runtime::LaunchJobState to, std::string message, std::optional<float> progress);
// Called from any thread. The job's cancel flag; false for an unknown id.
bool is_launch_job_cancelled(const runtime::SharedStateHandle& state, const Uuid& job_id);
// Called from any thread. A submitted or running job becomes cancelled ("Launch cancelled
// locally", its progress kept), its flag set and its task woken; a finished job is left as it
// is. The job's reply after that, or none for an unknown id.
std::optional<IntuifaceLaunchJob> cancel_launch_job(const runtime::SharedStateHandle& state,
                                                    const Uuid& job_id);
// Called from any thread. The reply of the first job with the id.
std::optional<IntuifaceLaunchJob> find_launch_job(const runtime::SharedStateHandle& state,
                                                  const Uuid& job_id);

// ---- The Player check --------------------------------------------------------------------------

using LaunchClock = std::function<std::chrono::steady_clock::time_point()>;
// How long a positive Player check serves every job without asking the cloud again.
inline constexpr std::chrono::seconds kActivePlayerCacheTime{5};

// Blocking. The selected Player's id as the cloud spells it when the cloud reports it active
// (a positive answer is remembered for 5 seconds on `now`'s clock, keyed by normalize_id), else
// INVALID_REQUEST "No active Intuiface Player was found", or the cloud's own error.
[[nodiscard]] expected<std::string, ApiError> check_selected_player_active(
    const IntuifaceCloud& cloud, const std::string& selected_id, std::chrono::steady_clock::time_point now);
// Called from any thread. The next check of this Player asks the cloud again.
void forget_active_player(std::string_view selected_id);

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
  std::shared_ptr<runtime::LaunchWakeSignal> wake;
  runtime::SharedStateHandle state;
  std::shared_ptr<const util::HttpClient> http;
  LaunchClock now = [] { return std::chrono::steady_clock::now(); };  // the deadlines' and cache's clock
  std::chrono::milliseconds cycle_pause = kLaunchCyclePause;
};

// The whole launch on the server thread's runtime: the Player check, the cloud request (both cut
// short by the job's wake-up signal; an abandoned request ends on its pool thread and its answer
// is dropped), then the wait for staging and playback. Reports only through update_launch_job.
boost::asio::awaitable<void> intuiface_play_job(LaunchTaskInput input);

// ---- The routes --------------------------------------------------------------------------------

// POST /api/v1/intuiface/cloud/play {experience_id, player_id?}: 200 with the new job.
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_play(ApiRequest& request);
// GET /api/v1/intuiface/cloud/play/{job_id}: 200 with the job; 400 "Invalid job ID"; 404 "Job not found".
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_play_job(ApiRequest& request);
// DELETE /api/v1/intuiface/cloud/play/{job_id}: 200 with the job after the cancel; 204 for an
// invalid or unknown id.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_play_job(ApiRequest& request);

}  // namespace ostrel::api
