// Sections: the reply, the job list, the Player check, waiting on blocking work, the task.
#include "intuiface/launch_runner.h"

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "intuiface/staging.h"
#include "json/json.h"

namespace ostrel::json {

template <>
struct Describe<intuiface::IntuifaceLaunchJob> {
  static const Record<intuiface::IntuifaceLaunchJob>& record() {
    using R = intuiface::IntuifaceLaunchJob;
    static const auto r =
        make_record<R>("IntuifaceLaunchJob", {
                                                 field<&R::job_id>("job_id"),
                                                 field<&R::experience_id>("experience_id"),
                                                 field<&R::action>("action"),
                                                 field<&R::downloaded>("downloaded"),
                                                 field<&R::state>("state"),
                                                 field<&R::message>("message"),
                                                 field<&R::progress_percent>("progress_percent"),
                                                 field<&R::cancel_scope>("cancel_scope"),
                                                 field<&R::created_at>("created_at"),
                                                 field<&R::updated_at>("updated_at"),
                                             });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::intuiface {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kCancelledBeforeRequest =
    "Launch cancelled locally before the remote request was sent";
constexpr std::string_view kCancelledWhileWaiting = "Launch cancelled locally while waiting for Intuiface";
constexpr std::string_view kWaitingForStaging = "Waiting for Intuiface to stage the experience locally...";

template <class Jobs>
auto* find_entry(Jobs& jobs, const Uuid& id) {
  for (auto& job : jobs)
    if (job.job_id == id) return &job;
  return static_cast<decltype(&jobs.front())>(nullptr);
}

}  // namespace

// ---- The reply ---------------------------------------------------------------------------------

IntuifaceLaunchJob launch_job_reply(const LaunchJobEntry& entry) {
  IntuifaceLaunchJob r;
  r.job_id = entry.job_id.to_string();
  r.experience_id = entry.experience_id;
  r.action = entry.action;
  r.downloaded = entry.downloaded;
  r.state = std::string(launch_job_state_name(entry.state));
  r.message = entry.message;
  r.progress_percent = entry.progress;
  r.created_at = format_rfc3339(entry.created_at);
  r.updated_at = format_rfc3339(entry.updated_at);
  return r;
}

std::string launch_job_reply_text(const IntuifaceLaunchJob& reply) {
  return json::compact_text(json::to_text(reply));
}

// ---- The job list ------------------------------------------------------------------------------

void update_launch_job(const LaunchJobList& job_list, const Uuid& job_id, LaunchJobState to,
                       std::string message, std::optional<float> progress) {
  job_list.with_write([&](std::vector<LaunchJobEntry>& jobs) {
    LaunchJobEntry* job = find_entry(jobs, job_id);
    if (!job) return;
    job->state = to;
    job->message = std::move(message);
    job->progress = progress;
    job->updated_at = UtcDateTime::now();
  });
}

bool is_launch_job_cancelled(const LaunchJobList& job_list, const Uuid& job_id) {
  return job_list.with_read([&](const std::vector<LaunchJobEntry>& jobs) {
    const LaunchJobEntry* job = find_entry(jobs, job_id);
    return job && job->cancelled->load();
  });
}

std::optional<IntuifaceLaunchJob> cancel_launch_job(const LaunchJobList& job_list, const Uuid& job_id) {
  std::shared_ptr<LaunchWakeSignal> wake;
  auto reply =
      job_list.with_write([&](std::vector<LaunchJobEntry>& jobs) -> std::optional<IntuifaceLaunchJob> {
        LaunchJobEntry* job = find_entry(jobs, job_id);
        if (!job) return std::nullopt;
        if (!is_final(job->state)) {
          job->state = LaunchJobState::Cancelled;
          job->message = "Launch cancelled locally";
          job->updated_at = UtcDateTime::now();
          job->cancelled->store(true);
          wake = job->wake;
        }
        return launch_job_reply(*job);
      });
  // Outside the list's lock: the waiters only post to their task's thread.
  if (wake) wake->fire();
  return reply;
}

std::optional<IntuifaceLaunchJob> find_launch_job(const LaunchJobList& job_list, const Uuid& job_id) {
  return job_list.with_read(
      [&](const std::vector<LaunchJobEntry>& jobs) -> std::optional<IntuifaceLaunchJob> {
        const LaunchJobEntry* job = find_entry(jobs, job_id);
        if (!job) return std::nullopt;
        return launch_job_reply(*job);
      });
}

// ---- The Player check --------------------------------------------------------------------------

expected<std::string, IntuifaceError> check_selected_player_active(
    const ActivePlayers& cache, const IntuifaceCloud& cloud, const std::string& selected_id,
    std::chrono::steady_clock::time_point now) {
  const std::string key = normalize_id(selected_id);
  const auto cached = cache.with_write([&](ActivePlayerCache& c) -> std::optional<std::string> {
    const auto it = c.players.find(key);
    if (it == c.players.end()) return std::nullopt;
    if (it->second.expires > now) return it->second.id;
    c.players.erase(it);
    return std::nullopt;
  });
  if (cached) return *cached;
  auto answer = query_intuiface_players(cloud, selected_id);
  if (!answer) return unexpected(std::move(answer.error()));
  const auto players = parse_intuiface_players(*answer);
  normalize_selected_player("play", selected_id, players);
  const IntuifacePlayer* found = find_player(players, selected_id);
  if (!found || !found->active) return unexpected(intuiface_error("No active Intuiface Player was found"));
  cache.with_write([&](ActivePlayerCache& c) {
    c.players[key] = CachedPlayer{found->id, now + kActivePlayerCacheTime};
  });
  return found->id;
}

void forget_active_player(const ActivePlayers& cache, std::string_view selected_id) {
  cache.with_write([&](ActivePlayerCache& c) { c.players.erase(normalize_id(selected_id)); });
}

// ---- Waiting on blocking work ------------------------------------------------------------------

namespace {

template <class T>
using CloudResult = expected<T, IntuifaceError>;
// Says that the blocking work has ended; its result waits beside it (room for one signal, so the
// send never waits).
using DoneChannel = asio::experimental::channel<void(boost::system::error_code)>;
template <class T>
struct BlockingOutcome {
  explicit BlockingOutcome(const asio::any_io_executor& ex) : done(ex, 1) {}
  DoneChannel done;
  std::optional<CloudResult<T>> result;
};

// The blocking work's result, on the server's pool; the task resumes on the server's thread.
template <class T>
asio::awaitable<T> blocking(const LaunchTaskInput& in, std::function<T()> work) {
  std::optional<T> out;
  const std::function<void()> job = [&out, &work] { out.emplace(work()); };
  co_await in.run_blocking(job);
  co_return std::move(*out);
}

// Runs the work on the blocking pool and leaves its result in the outcome. Nobody may be waiting
// any more: the result is then dropped with the outcome, once this coroutine, its last holder,
// ends.
template <class T>
asio::awaitable<void> deliver_blocking_result(
    std::shared_ptr<BlockingOutcome<T>> outcome, std::function<CloudResult<T>()> work,
    std::function<asio::awaitable<void>(std::function<void()>)> run) {
  try {
    const std::function<void()> job = [outcome, work] { outcome->result.emplace(work()); };
    co_await run(job);
  } catch (const std::exception& e) {
    outcome->result.emplace(unexpected(intuiface_error(e.what())));
  }
  outcome->done.try_send(boost::system::error_code());
}

// The blocking work's result, or none when the job's wake-up signal fired first (the work then
// goes on to its end on its pool thread, and what it gives is dropped).
template <class T>
asio::awaitable<std::optional<CloudResult<T>>> blocking_unless_woken(const LaunchTaskInput& in,
                                                                     std::function<CloudResult<T>()> work) {
  const std::shared_ptr<LaunchWakeSignal> wake = in.wake;
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<BlockingOutcome<T>>(ex);
  auto woken = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The signal may fire on any thread: the timer is cancelled on this one, if it still exists.
  const auto post = in.post;
  const std::weak_ptr<asio::steady_timer> weak_woken = woken;
  const std::uint64_t token = wake->subscribe([post, weak_woken] {
    post([weak_woken] {
      if (auto timer = weak_woken.lock()) timer->cancel();
    });
  });
  struct Unsubscribe {
    LaunchWakeSignal& signal;
    std::uint64_t token;
    ~Unsubscribe() { signal.unsubscribe(token); }
  } unsubscribe{*wake, token};

  auto deliver = deliver_blocking_result<T>(outcome, std::move(work), in.run_blocking);
  asio::co_spawn(ex, std::move(deliver), asio::detached);
  auto receive = outcome->done.async_receive(asio::as_tuple(asio::use_awaitable));
  auto signal = woken->async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(receive) || std::move(signal);
  const auto first = co_await std::move(race);
  if (first.index() == 1 || !outcome->result) co_return std::nullopt;
  co_return std::move(*outcome->result);
}

// The cloud launch request: POST base + path?experienceID=..&playerID=.., no body. Blocking.
CloudResult<Json> send_launch_request(const LaunchTaskInput& in, const std::string& player_id) {
  const IntuifaceCloud cloud{in.http.get(), in.base_url, in.api_key};
  return intuiface_api_post_with_query(cloud, in.cloud_path,
                                       {{"experienceID", in.experience_id}, {"playerID", player_id}});
}

}  // namespace

// ---- The task ----------------------------------------------------------------------------------

asio::awaitable<void> intuiface_play_job(LaunchTaskInput in) {
  const auto update = [&in](LaunchJobState to, std::string_view message, std::optional<float> progress) {
    update_launch_job(in.jobs, in.job_id, to, std::string(message), progress);
  };
  const auto cancelled = [&in] { return is_launch_job_cancelled(in.jobs, in.job_id); };
  const std::function<CloudResult<std::string>()> check =
      [http = in.http, base_url = in.base_url, key = in.api_key, selected = in.selected_id,
       cache = in.active_players, now = in.now]() -> CloudResult<std::string> {
    const IntuifaceCloud cloud{http.get(), base_url, key};
    return check_selected_player_active(cache, cloud, selected, now());
  };

  // Phase A: the Player check.
  if (cancelled()) co_return update(LaunchJobState::Cancelled, kCancelledBeforeRequest, std::nullopt);
  update(LaunchJobState::Running, "Checking selected Intuiface Player...", std::nullopt);
  auto checked = co_await blocking_unless_woken<std::string>(in, check);
  if (!checked) co_return update(LaunchJobState::Cancelled, kCancelledBeforeRequest, std::nullopt);
  if (!*checked) co_return update(LaunchJobState::Failed, in.failure_text(checked->error()), std::nullopt);
  const std::string player_id = **checked;
  if (cancelled()) co_return update(LaunchJobState::Cancelled, kCancelledBeforeRequest, std::nullopt);

  // Phase B: the cloud request.
  update(LaunchJobState::Running, fmt::format("Sending {} to Intuiface Player...", in.action),
         in.downloaded ? 30.0f : 20.0f);
  const std::function<CloudResult<Json>()> launch = [in, player_id]() {
    return send_launch_request(in, player_id);
  };
  auto sent = co_await blocking_unless_woken<Json>(in, launch);
  if (!sent || cancelled()) co_return update(LaunchJobState::Cancelled, kCancelledWhileWaiting, std::nullopt);
  if (!*sent) co_return update(LaunchJobState::Failed, in.failure_text(sent->error()), std::nullopt);
  update(LaunchJobState::Running,
         in.downloaded
             ? fmt::format("Intuiface accepted {} for Player {}. Waiting for playback to start...", in.action,
                           player_id)
             : fmt::format("Intuiface accepted {} for Player {}. Waiting for the local download to finish...",
                           in.action, player_id),
         in.downloaded ? 65.0f : 45.0f);
  forget_active_player(in.active_players, in.selected_id);

  // Phase C: waiting for staging and playback.
  bool staged = in.downloaded;
  const auto deadline = in.now() + (in.downloaded ? kStagedLaunchDeadline : kDownloadLaunchDeadline);
  float last_progress = in.downloaded ? 65.0f : 45.0f;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (cancelled()) co_return update(LaunchJobState::Cancelled, kCancelledWhileWaiting, std::nullopt);
    if (in.now() >= deadline)
      co_return update(LaunchJobState::Failed,
                       "Timed out waiting for Intuiface Player to finish launching the experience",
                       last_progress);
    if (!staged) {
      const std::function<bool()> scan = [id = in.experience_id] {
        return is_experience_downloaded(id, scan_local_experiences());
      };
      if (co_await blocking<bool>(in, scan)) {
        staged = true;
        update(LaunchJobState::Running,
               "Experience downloaded locally. Waiting for Intuiface Player to start it...", 80.0f);
      }
    }
    const auto active = co_await blocking<CloudResult<std::string>>(in, check);
    if (active && staged)
      co_return update(LaunchJobState::Completed, "Experience downloaded and playing in Intuiface Player",
                       100.0f);
    if (staged) {
      last_progress = 88.0f;
      update(LaunchJobState::Running,
             "Experience is staged locally. Waiting for Intuiface Player to switch to it...", last_progress);
    } else {
      last_progress = 58.0f;
      update(LaunchJobState::Running, kWaitingForStaging, last_progress);
    }
    asio::steady_timer pause(ex, in.cycle_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

NewLaunch new_launch(const IntuifaceCloudSettings& settings, const std::string& experience_id,
                     bool downloaded, std::shared_ptr<const util::HttpClient> http) {
  const std::string action = downloaded ? "play" : "download_then_play";
  NewLaunch out{new_launch_job(experience_id, action, downloaded), {}};
  LaunchTaskInput& input = out.input;
  input.api_key = *settings.key;
  input.base_url = settings.base_url;
  input.selected_id = settings.selected;
  input.experience_id = experience_id;
  input.cloud_path = downloaded ? "/experiences/playExperience" : "/experiences/pushThenPlayExperience";
  input.action = action;
  input.job_id = out.entry.job_id;
  input.downloaded = downloaded;
  input.wake = out.entry.wake;
  input.http = std::move(http);
  return out;
}

}  // namespace ostrel::intuiface
