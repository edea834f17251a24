// The experience launch routes of the Intuiface cloud under /cloud/play: a launch checks its
// request, makes the job and starts the intuiface area's task on the server thread; the read and
// cancel routes answer the job's reply.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/intuiface/intuiface_cloud_routes.h"
#include "intuiface/intuiface_player.h"
#include "intuiface/launch_runner.h"
#include "intuiface/staging.h"
#include "json/json.h"
#include "util/ascii.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

struct PlayExperienceRequest {
  std::optional<std::string> player_id;
  std::string experience_id;
};

}  // namespace

}  // namespace ostrel::api

namespace ostrel::json {

template <>
struct Describe<api::PlayExperienceRequest> {
  static const Record<api::PlayExperienceRequest>& record() {
    using R = api::PlayExperienceRequest;
    static const auto r =
        make_record<R>("PlayExperienceRequest", {
                                                    field<&R::player_id>("player_id"),
                                                    field<&R::experience_id>("experience_id"),
                                                });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::api {

namespace asio = boost::asio;
using intuiface::IntuifaceLaunchJob;
using intuiface::LaunchJobEntry;

namespace {

intuiface::LaunchJobList launch_job_list(const runtime::SharedStateHandle& state) {
  return state.with_read([](const runtime::SharedState& s) { return s.launch_jobs; });
}

// The launch task's blocking work on this server's short pool.
asio::awaitable<void> run_launch_work(std::function<void()> work) { co_await run_blocking(work); }

}  // namespace

void serve_launch_task(intuiface::LaunchTaskInput& input, const runtime::SharedStateHandle& state,
                       const asio::any_io_executor& executor) {
  state.with_read([&](const runtime::SharedState& s) {
    input.jobs = s.launch_jobs;
    input.active_players = s.active_players;
  });
  input.run_blocking = run_launch_work;
  input.post = [post = CrossThreadPost(executor)](std::function<void()> fn) { post(std::move(fn)); };
  input.failure_text = [](const intuiface::IntuifaceError& e) { return intuiface_api_error(e).to_string(); };
}

boost::asio::awaitable<HandlerResult> post_intuiface_cloud_play(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_record<PlayExperienceRequest>(request);
  if (!body) co_return Reply(std::move(body.error()));
  const auto copy = [](const runtime::SharedState& s) {
    return intuiface::intuiface_cloud_settings_of(s.config);
  };
  intuiface::IntuifaceCloudSettings settings = co_await read_shared(context->state, copy);
  if (!settings.key) co_return unexpected(intuiface_api_error(settings.key.error()));
  const std::string experience_id(trim_unicode(body->experience_id));
  if (experience_id.empty()) co_return unexpected(invalid("experience_id is required"));
  auto named = intuiface::parse_player_selection(body->player_id);
  if (!named) co_return unexpected(intuiface_api_error(named.error()));
  if (*named && !util::ascii_iequals(**named, settings.selected))
    co_return unexpected(invalid("Intuiface commands can only target the selected active Player"));

  // The launch is watched through the local Player's data folder: without a Player on this
  // machine it could only wait for its deadline, so it fails at once and says why.
  const auto configured = [](const runtime::SharedState& s) { return s.config.intuiface_player_path; };
  const std::optional<std::string> player_path = co_await read_shared(context->state, configured);
  const auto find_player = [player_path] {
    return intuiface::find_intuiface_player_exe(player_path).has_value();
  };
  if (!co_await run_blocking(find_player))
    co_return unexpected(invalid(std::string(intuiface::kPlayerNotFound)));

  const auto scan = [experience_id] {
    return intuiface::is_experience_downloaded(experience_id, intuiface::scan_local_experiences());
  };
  const bool downloaded = co_await run_blocking(scan);
  intuiface::NewLaunch launch = intuiface::new_launch(settings, experience_id, downloaded, context->http);
  LaunchJobEntry& entry = launch.entry;
  intuiface::LaunchTaskInput& input = launch.input;
  const IntuifaceLaunchJob reply = intuiface::launch_job_reply(entry);
  const auto ex = co_await asio::this_coro::executor;
  serve_launch_task(input, context->state, ex);
  // In the list before the task can run, so the task's first update finds it.
  input.jobs.with_write([&](std::vector<LaunchJobEntry>& jobs) { jobs.push_back(std::move(entry)); });
  auto task = intuiface::intuiface_play_job(std::move(input));
  asio::co_spawn(ex, std::move(task), asio::detached);
  co_return Reply(json_text_response(intuiface::launch_job_reply_text(reply)));
}

namespace {

std::optional<Uuid> job_id_param(const ApiRequest& request) {
  return Uuid::parse(trim_unicode(request.param("job_id").value_or("")));
}

}  // namespace

boost::asio::awaitable<HandlerResult> get_intuiface_cloud_play_job(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto id = job_id_param(request);
  if (!id) co_return unexpected(invalid("Invalid job ID"));
  const auto reply = intuiface::find_launch_job(launch_job_list(context->state), *id);
  if (!reply) co_return unexpected(not_found("Job not found"));
  co_return Reply(json_text_response(intuiface::launch_job_reply_text(*reply)));
}

boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_play_job(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto id = job_id_param(request);
  if (!id) co_return Reply(no_content());
  const auto reply = intuiface::cancel_launch_job(launch_job_list(context->state), *id);
  if (!reply) co_return Reply(no_content());
  co_return Reply(json_text_response(intuiface::launch_job_reply_text(*reply)));
}

}  // namespace ostrel::api
