// The Intuiface cloud routes under /api/v1/intuiface/cloud: the settings summary, storing and
// forgetting the cloud API key and the selected Player id, the status of the selected Player as
// the cloud reports it, the experience list and thumbnail proxy, and the experience launch jobs.
// The key is never part of an answer or a log line. The cloud work itself is the intuiface
// area's; these routes run it off the server thread and answer its failures.
#pragma once
#include "api/http/coro.h"
#include "api/http/error.h"
#include "api/http/router.h"
#include "intuiface/cloud.h"
#include "intuiface/launch_runner.h"
#include "runtime/shared_state.h"

namespace ostrel::api {

// A failure of the Intuiface area as an answer: INVALID_REQUEST with its text.
ApiError intuiface_api_error(const intuiface::IntuifaceError& error);

// GET /cloud/config: 200 {has_api_key, has_player_id, selected_player_id}; no cloud request.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_config(ApiRequest& request);
// POST /cloud/api-key {api_key}: the trimmed key stored and saved, 204; blank: 400 "API key is
// required"; a failed save: 400 with its text (the key stays in effect).
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_api_key(ApiRequest& request);
// DELETE /cloud/api-key: the key forgotten and the settings saved, 204.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_api_key(ApiRequest& request);
// POST /cloud/player-id {player_id}: the trimmed id stored and saved, 204; blank: 400
// "player_id is required"; an all-players word: 400.
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_player_id(ApiRequest& request);
// DELETE /cloud/player-id: the selection forgotten and the settings saved, 204.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_player_id(ApiRequest& request);
// GET /cloud/players: 200 with the Player status of the selected Player, after up to three
// scoped cloud queries; 400 without a key or when every query failed.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_players(ApiRequest& request);

// GET /cloud/experiences[?search=]: 200 {"experiences":[...]}.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_experiences(ApiRequest& request);
// GET /cloud/experience-thumbnail?experience_id=: 200 image/jpeg, private for 15 minutes; 400
// INVALID_REQUEST for every refusal.
boost::asio::awaitable<HandlerResult> get_intuiface_experience_thumbnail(ApiRequest& request);

// Gives a launch task what it needs of this server and the shared state: the job list and the
// Player checks, blocking work on the short pool of the server that `executor` belongs to, posts
// to that server's thread, and failures written as the routes answer them.
void serve_launch_task(intuiface::LaunchTaskInput& input, const runtime::SharedStateHandle& state,
                       const boost::asio::any_io_executor& executor);

// POST /cloud/play {experience_id, player_id?}: 200 with the new job.
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_play(ApiRequest& request);
// GET /cloud/play/{job_id}: 200 with the job; 400 "Invalid job ID"; 404 "Job not found".
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_play_job(ApiRequest& request);
// DELETE /cloud/play/{job_id}: 200 with the job after the cancel; 204 for an invalid or unknown id.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_play_job(ApiRequest& request);

}  // namespace ostrel::api
