// Experience launch jobs against the cloud fake: the reply's form, the launch route's checks in
// their order, the read and cancel routes, and whole launches on a server thread of their own
// (staged or not, an inactive Player, a failing or slow play request, the 5-second Player cache,
// and the deadlines on an injected clock).
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "api/intuiface/intuiface_cloud_routes.h"
#include "cloud_fixture.h"
#include "intuiface/launch_runner.h"
#include "support/runtime_process.h"
#include "util/ascii.h"
#include "util/rfc3339.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace intuiface;

TEST(IntuifaceLaunchReply, MembersInOrderWithTheFewestExactFractionDigits) {
  LaunchJobEntry entry = new_launch_job("exp", "play", true);
  entry.job_id = *Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  entry.created_at = UtcDateTime{1700000000, 0};
  entry.updated_at = UtcDateTime{1700000000, 500000000};
  EXPECT_EQ(
      launch_job_reply_text(launch_job_reply(entry)),
      R"({"job_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","experience_id":"exp","action":"play","downloaded":true,)"
      R"("state":"submitted","message":"Waiting to launch Intuiface experience","progress_percent":null,)"
      R"("cancel_scope":"local_wait_only","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.500Z"})");
  const std::pair<std::uint32_t, std::string> fractions[] = {{1000, "2023-11-14T22:13:20.000001Z"},
                                                             {1, "2023-11-14T22:13:20.000000001Z"},
                                                             {120000000, "2023-11-14T22:13:20.120Z"}};
  for (const auto& [nanos, text] : fractions) {
    entry.created_at.nanos = nanos;
    EXPECT_EQ(launch_job_reply(entry).created_at, text);
  }
  entry.progress = 58.0f;
  EXPECT_NE(launch_job_reply_text(launch_job_reply(entry)).find(R"("progress_percent":58.0,)"),
            std::string::npos);
  entry.progress = 12.5f;
  EXPECT_NE(launch_job_reply_text(launch_job_reply(entry)).find(R"("progress_percent":12.5,)"),
            std::string::npos);
}

class LaunchJobs : public test::IntuifaceCloudFixture {
 protected:
  void SetUp() override {
    IntuifaceCloudFixture::SetUp();
    // Each test its own Player, so no positive check of an earlier test serves this one.
    player = "P-" + Uuid::new_v4().to_string().substr(0, 8);
    cloud_player = util::ascii_lower(player);
    select_player(player);
    active = R"([{"id":")" + cloud_player + R"(","name":"Lobby","status":"online"}])";
    inactive = R"([{"id":")" + cloud_player + R"(","name":"Lobby","status":"offline"}])";
  }
  api::Response call(test::AsyncHandler handler, std::string method, std::string target,
                     std::string body = {}, std::optional<std::string> job_id = std::nullopt) {
    auto r = f.request(std::move(method), std::move(target), std::move(body));
    if (job_id) r.params.emplace_back("job_id", *job_id);
    return test::answer_of(server.run(handler(r)));
  }
  api::Response play(const std::string& body) {
    return call(post_intuiface_cloud_play, "POST", "/api/v1/intuiface/cloud/play", body);
  }
  api::Response job(const std::string& id) {
    return call(get_intuiface_cloud_play_job, "GET", "/api/v1/intuiface/cloud/play/" + id, {}, id);
  }
  api::Response cancel(const std::string& id) {
    return call(delete_intuiface_cloud_play_job, "DELETE", "/api/v1/intuiface/cloud/play/" + id, {}, id);
  }
  // Polls the job until `done` holds for its reply (or the time-out); the last reply.
  json wait_for(const std::string& id, const std::function<bool(const json&)>& done,
                std::chrono::milliseconds timeout = 20s) {
    json last;
    test::wait_until(
        [&] {
          last = json::parse(job(id).body);
          return done(last);
        },
        timeout);
    return last;
  }
  json wait_final(const std::string& id) {
    return wait_for(id, [](const json& j) {
      const std::string s = j["state"];
      return s == "completed" || s == "failed" || s == "cancelled";
    });
  }
  // A job in the list, for driving its task directly.
  LaunchTaskInput task_for(bool downloaded) {
    LaunchJobEntry entry = new_launch_job("exp-1", downloaded ? "play" : "download_then_play", downloaded);
    LaunchTaskInput in;
    in.api_key = "k3y";
    in.base_url = cloud.base_url();
    in.selected_id = player;
    in.experience_id = entry.experience_id;
    in.cloud_path = downloaded ? "/experiences/playExperience" : "/experiences/pushThenPlayExperience";
    in.action = entry.action;
    in.job_id = entry.job_id;
    in.downloaded = downloaded;
    in.wake = entry.wake;
    in.http = f.context.http;
    serve_launch_task(in, f.state, server.io().get_executor());
    in.jobs.with_write([&](auto& jobs) { jobs.push_back(std::move(entry)); });
    return in;
  }
  void run_task(LaunchTaskInput in) {
    std::promise<void> done;
    boost::asio::co_spawn(server.io(), intuiface_play_job(std::move(in)), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
    done.get_future().get();
  }
  std::optional<IntuifaceLaunchJob> stored(const Uuid& id) { return find_launch_job(jobs(), id); }

  LaunchJobList jobs() const {
    return f.state.with_read([](const runtime::SharedState& s) { return s.launch_jobs; });
  }
  ActivePlayers checks() const {
    return f.state.with_read([](const runtime::SharedState& s) { return s.active_players; });
  }

  std::string player;
  std::string cloud_player;
  std::string active;
  std::string inactive;
};

TEST_F(LaunchJobs, TheLaunchRouteChecksInOrder) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> selected;  // the stored selection
    std::string body;
    unsigned status;
    std::string message;  // of the error envelope; empty for a 200
  };
  const std::string all(ALL_PLAYERS_ID);
  const Case cases[] = {
      {std::nullopt, "P", R"({"experience_id":" "})", 400, "Intuiface API key is not configured"},
      {"k", "P", R"({"experience_id":"  "})", 400, "experience_id is required"},
      {"k", "P", R"({"experience_id":"e","player_id":" ALL "})", 400,
       "Intuiface commands must target one selected Player, never all Players"},
      {"k", "P-1", R"({"experience_id":"e","player_id":"P-2"})", 400,
       "Intuiface commands can only target the selected active Player"},
      {"k", "abc", R"({"experience_id":"e","player_id":"{abc}"})", 400,
       "Intuiface commands can only target the selected active Player"},
      {"k", std::nullopt, R"({"experience_id":"e","player_id":"P-1"})", 400,
       "Intuiface commands can only target the selected active Player"},
      {"k", "Abc-D", R"({"experience_id":"e","player_id":"  aBC-d "})", 200, ""},
      {"k", std::nullopt, R"({"experience_id":"e","player_id":")" + all + R"("})", 200, ""},
      {"k", "P", R"({"experience_id":"e","player_id":null})", 200, ""},
  };
  for (const auto& c : cases) {
    set_key(c.key);
    select_player(c.selected);
    const auto r = play(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message) << c.body;
      EXPECT_EQ(json::parse(r.body)["error"]["code"], "INVALID_REQUEST");
    }
  }
  // The body reader refuses a missing experience id, a wrong type and a member given twice.
  for (const char* body :
       {R"({"player_id":"P"})", R"({"experience_id":5})", R"({"experience_id":"a","experience_id":"b"})"})
    EXPECT_EQ(play(body).status, 422u) << body;
}

// A launch watches the local Player's data folder, so without a Player on this machine it fails
// at once instead of waiting for its deadline; no job is made and the cloud is not asked.
TEST_F(LaunchJobs, WithoutALocalPlayerTheLaunchFailsAtOnce) {
  test::EnvOverride roots;
  for (const char* root : {"ProgramFiles", "ProgramFiles(x86)"})
    roots.set(root, (dir.path() / "none").string());
  f.state.with_write([](runtime::SharedState& s) { s.config.intuiface_player_path.reset(); });
  cloud.script("/players", {{200, active}});
  const auto r = play(R"({"experience_id":"exp-123456"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["error"]["message"],
            "Intuiface Player executable was not found in common install locations");
  EXPECT_TRUE(cloud.requests().empty());
  f.state.with_read([](const runtime::SharedState& s) {
    s.launch_jobs.with_read([](const auto& jobs) { EXPECT_TRUE(jobs.empty()); });
  });
}

TEST_F(LaunchJobs, ANewJobIsSubmittedAndReadableByIdInEveryForm) {
  stage("exp-" + std::string(6, '7'));
  const auto r = play(R"({"experience_id":"  exp-777777 "})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json created = json::parse(r.body);
  EXPECT_EQ(created["state"], "submitted");
  EXPECT_EQ(created["message"], "Waiting to launch Intuiface experience");
  EXPECT_TRUE(created["progress_percent"].is_null());
  EXPECT_EQ(created["cancel_scope"], "local_wait_only");
  EXPECT_EQ(created["experience_id"], "exp-777777");
  EXPECT_EQ(created["action"], "play");
  EXPECT_EQ(created["downloaded"], true);
  const auto created_at = parse_rfc3339(created["created_at"].get<std::string>());
  const auto updated_at = parse_rfc3339(created["updated_at"].get<std::string>());
  ASSERT_TRUE(created_at && updated_at);
  EXPECT_LE(*created_at, *updated_at);
  EXPECT_LT(updated_at->unix_ms() - created_at->unix_ms(), 1000);

  const std::string id = created["job_id"];
  const std::string braced = "{" + test::upper(id) + "}";
  EXPECT_EQ(json::parse(job(braced).body)["job_id"], id);
  EXPECT_EQ(json::parse(job(" urn:uuid:" + id + " ").body)["job_id"], id);
  const auto bad = job("abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(json::parse(bad.body)["error"]["message"], "Invalid job ID");
  const auto unknown = job(Uuid::new_v4().to_string());
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, test::envelope("CONTENT_NOT_FOUND", "Job not found"));
  for (const std::string& gone : {std::string("abc"), Uuid::new_v4().to_string()}) {
    const auto d = cancel(gone);
    EXPECT_EQ(d.status, 204u);
    EXPECT_TRUE(d.body.empty());
  }
  const auto other = play(R"({"experience_id":"never-staged-1"})");
  EXPECT_EQ(json::parse(other.body)["action"], "download_then_play");
  EXPECT_EQ(json::parse(other.body)["downloaded"], false);
}

TEST_F(LaunchJobs, AStagedExperienceWithTheActivePlayerCompletesWithoutAScan) {
  stage("EXP-123456");
  cloud.script("/players", {{200, active}});
  cloud.script("/experiences/playExperience", {{200, R"({"ok":true})"}});
  cloud.hold("/experiences/playExperience");
  const std::string id = json::parse(play(R"({"experience_id":"exp-123456"})").body)["job_id"];
  ASSERT_TRUE(test::wait_until([&] { return !requests_of("/experiences/playExperience").empty(); }));
  const json sending = json::parse(job(id).body);
  EXPECT_EQ(sending["state"], "running");
  EXPECT_EQ(sending["message"], "Sending play to Intuiface Player...");
  EXPECT_EQ(sending["progress_percent"], 30.0);
  cloud.release();
  const json done = wait_final(id);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["message"], "Experience downloaded and playing in Intuiface Player");
  EXPECT_EQ(done["progress_percent"], 100.0);

  const auto launches = requests_of("/experiences/playExperience");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].method, "POST");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(launches[0].query, (Pairs{{"experienceID", "exp-123456"}, {"playerID", cloud_player}}));
  EXPECT_EQ(launches[0].header("x-api-key"), "k3y");
  EXPECT_EQ(launches[0].header("accept"), "application/json");
  EXPECT_TRUE(requests_of("/experiences/pushThenPlayExperience").empty());
}

TEST_F(LaunchJobs, AnExperienceNotStagedWaitsAt58UntilItsFolderAppears) {
  cloud.script("/players", {{200, active}});
  cloud.script("/experiences/pushThenPlayExperience", {{200, ""}});
  const std::string id =
      json::parse(play(R"({"experience_id":"{AAAA1111-2222-3333-4444-555566667777}"})").body)["job_id"];
  const json waiting = wait_for(id, [](const json& j) { return j["progress_percent"] == 58.0; });
  EXPECT_EQ(waiting["state"], "running");
  EXPECT_EQ(waiting["message"], "Waiting for Intuiface to stage the experience locally...");
  stage("aaaa1111-2222-3333-4444-555566667777");
  const json done = wait_final(id);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["progress_percent"], 100.0);
  EXPECT_EQ(done["action"], "download_then_play");
  ASSERT_EQ(requests_of("/experiences/pushThenPlayExperience").size(), 1u);
}

TEST_F(LaunchJobs, AnInactivePlayerFailsTheJobBeforeAnyPlayRequest) {
  cloud.script("/players", {{200, inactive}});
  const std::string id = json::parse(play(R"({"experience_id":"x-123456"})").body)["job_id"];
  const json done = wait_final(id);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["message"], "[INVALID_REQUEST] No active Intuiface Player was found");
  EXPECT_TRUE(done["progress_percent"].is_null());
  EXPECT_TRUE(requests_of("/experiences/pushThenPlayExperience").empty());
}

TEST_F(LaunchJobs, AFailingPlayRequestFailsTheJobWithTheCloudsAnswer) {
  cloud.script("/players", {{200, active}});
  cloud.script("/experiences/pushThenPlayExperience", {{500, R"({"error":"boom"})"}});
  const std::string id = json::parse(play(R"({"experience_id":"x-123456"})").body)["job_id"];
  const json done = wait_final(id);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["message"],
            R"([INVALID_REQUEST] Intuiface API returned HTTP 500 Internal Server Error: {"error":"boom"})");
  EXPECT_TRUE(done["progress_percent"].is_null());
  // Within 5 seconds of that positive check, a second job asks the cloud for no Player.
  const auto players_before = requests_of("/players").size();
  const std::string second = json::parse(play(R"({"experience_id":"x-123456"})").body)["job_id"];
  EXPECT_EQ(wait_final(second)["state"], "failed");
  EXPECT_EQ(requests_of("/players").size(), players_before);
  EXPECT_EQ(requests_of("/experiences/pushThenPlayExperience").size(), 2u);
}

TEST_F(LaunchJobs, ACancelDuringASlowPlayRequestEndsTheJobAtOnce) {
  cloud.script("/players", {{200, active}});
  cloud.script("/experiences/pushThenPlayExperience", {{200, ""}});
  cloud.hold("/experiences/pushThenPlayExperience");
  const std::string id = json::parse(play(R"({"experience_id":"x-123456"})").body)["job_id"];
  ASSERT_TRUE(test::wait_until([&] { return !requests_of("/experiences/pushThenPlayExperience").empty(); }));
  const auto r = cancel(id);
  ASSERT_EQ(r.status, 200u);
  const json cancelled = json::parse(r.body);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["message"], "Launch cancelled locally");
  EXPECT_EQ(cancelled["progress_percent"], 20.0);
  // The request is still held by the cloud while the job ends.
  const json done = wait_for(id, [](const json& j) {
    return j["message"] == "Launch cancelled locally while waiting for Intuiface";
  });
  EXPECT_EQ(done["state"], "cancelled");
  EXPECT_TRUE(done["progress_percent"].is_null());
  cloud.release();
  // A second cancel changes nothing.
  EXPECT_EQ(json::parse(cancel(id).body), done);
}

TEST_F(LaunchJobs, ACancelBeforeTheTaskRunsIsSeenAtItsStart) {
  LaunchTaskInput in = task_for(true);
  const Uuid id = in.job_id;
  const auto reply = cancel_launch_job(jobs(), id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, "cancelled");
  EXPECT_EQ(reply->message, "Launch cancelled locally");
  run_task(std::move(in));
  EXPECT_EQ(stored(id)->message, "Launch cancelled locally before the remote request was sent");
  EXPECT_TRUE(cloud.requests().empty());
  // A final job is left as it is by a cancel.
  const auto again = cancel_launch_job(jobs(), id);
  EXPECT_EQ(again->message, "Launch cancelled locally before the remote request was sent");
  EXPECT_EQ(again->updated_at, stored(id)->updated_at);
}

TEST_F(LaunchJobs, APositiveCheckServesFiveSecondsOnTheClock) {
  cloud.script("/players", {{200, active}});
  const IntuifaceCloud c{f.context.http.get(), cloud.base_url(), "k3y"};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check_selected_player_active(checks(), c, player, t0), cloud_player);
  EXPECT_EQ(check_selected_player_active(checks(), c, test::upper(player), t0 + 4900ms), cloud_player);
  EXPECT_EQ(requests_of("/players").size(), 1u);
  EXPECT_EQ(check_selected_player_active(checks(), c, player, t0 + 5s), cloud_player);
  EXPECT_EQ(requests_of("/players").size(), 2u);
  forget_active_player(checks(), player);
  cloud.script("/players", {{200, inactive}});
  const auto refused = check_selected_player_active(checks(), c, player, t0 + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No active Intuiface Player was found");
  // Negative checks are not kept.
  cloud.script("/players", {{200, active}});
  EXPECT_TRUE(check_selected_player_active(checks(), c, player, t0 + 5s));
}

TEST_F(LaunchJobs, DeadlinesOnAnInjectedClockEndWithTheLastProgress) {
  struct Case {
    bool downloaded;
    std::vector<test::FakeAnswer> players;
    float progress;
  };
  const Case cases[] = {
      {false, {{200, active}}, 58.0f},                  // never staged, the Player active
      {true, {{200, active}, {200, inactive}}, 88.0f},  // staged, the Player never switches
  };
  for (const auto& c : cases) {
    forget_active_player(checks(), player);
    cloud.script("/players", c.players);
    cloud.script(c.downloaded ? "/experiences/playExperience" : "/experiences/pushThenPlayExperience",
                 {{200, ""}});
    LaunchTaskInput in = task_for(c.downloaded);
    // Every reading of the clock is 10 seconds after the one before.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    in.now = [ticks, start] { return start + std::chrono::seconds(10 * ticks->fetch_add(1)); };
    in.cycle_pause = 1ms;
    const Uuid id = in.job_id;
    run_task(std::move(in));
    const auto done = stored(id);
    EXPECT_EQ(done->state, "failed");
    EXPECT_EQ(done->message, "Timed out waiting for Intuiface Player to finish launching the experience");
    EXPECT_EQ(done->progress_percent, c.progress);
    const int cycles = ticks->load();
    EXPECT_GT(cycles, c.downloaded ? 7 : 11);  // the whole 75 or 120 seconds were waited
    EXPECT_LT(cycles, c.downloaded ? 12 : 16);
  }
}

TEST_F(LaunchJobs, EveryLaunchStaysInTheList) {
  cloud.script("/players", {{200, R"([])"}});
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(json::parse(play(R"({"experience_id":"x-123456"})").body)["job_id"]);
  for (const auto& id : ids) EXPECT_EQ(wait_final(id)["state"], "failed");
  EXPECT_EQ(f.state.with_read([](const runtime::SharedState& s) {
    return s.launch_jobs.with_read([](const auto& jobs) { return jobs.size(); });
  }),
            5u);
  // A cancel of a failed job answers it unchanged.
  const json failed = json::parse(job(ids[2]).body);
  EXPECT_EQ(json::parse(cancel(ids[2]).body), failed);
}

}  // namespace
}  // namespace ostrel::api
