// Handler tests of the status, lifecycle and setup routes, called directly with a built context.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/system/operational.h"
#include "api/system/setup.h"
#include "api/system/status.h"
#include "config/config.h"
#include "media_pipeline/media_pipeline.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using test::answer_of;
using test::run_sync;
using Fixture = test::ApiFixture;

TEST(StatusEndpoint, MembersInOrderWithDefaultsWithoutProfile) {
  Fixture f;
  auto r = f.request("GET", "/api/v1/status");
  const Response res = answer_of(get_status(r));
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");
  const auto doc = nlohmann::ordered_json::parse(res.body);
  const std::vector<std::string> expected = {"runtime_version",
                                             "mode",
                                             "state",
                                             "last_error",
                                             "last_error_code",
                                             "active_profile_id",
                                             "active_profile_name",
                                             "current_content_id",
                                             "current_content_title",
                                             "current_content_type",
                                             "playback_time_seconds",
                                             "playback_duration_seconds",
                                             "yaw_degrees",
                                             "pitch_degrees",
                                             "splat_camera_position",
                                             "fps",
                                             "schedule_status",
                                             "schedule_override_remaining_seconds",
                                             "active_schedule_entry_id",
                                             "intuiface_consumer_connected",
                                             "shared_texture_state",
                                             "live_scene",
                                             "object_scene",
                                             "mosaic_resolution",
                                             "active_jobs_count",
                                             "uptime_seconds"};
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(doc["runtime_version"], "0.1.2");
  EXPECT_EQ(doc["mode"], "standalone");
  EXPECT_EQ(doc["state"], "idle");
  EXPECT_TRUE(doc["active_profile_id"].is_null());
  EXPECT_TRUE(doc["active_profile_name"].is_null());
  EXPECT_EQ(res.body.find(R"("mosaic_resolution":{"w":1920,"h":1080})") != std::string::npos, true);
  EXPECT_NE(
      res.body.find(
          R"("object_scene":{"instance_count":0,"visible_instance_count":0,"selected_instance_id":null})"),
      std::string::npos);
  EXPECT_EQ(res.body.find(' '), std::string::npos);
}

TEST(StatusEndpoint, YawIsReducedIntoHalfOpenRange) {
  const std::vector<std::pair<float, float>> cases = {{190.0f, -170.0f}, {-190.0f, 170.0f},
                                                      {180.0f, -180.0f}, {-180.0f, -180.0f},
                                                      {540.0f, -180.0f}, {0.0f, 0.0f}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalized_yaw_degrees(in), out) << in;
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) {
    s.yaw_degrees = 190.0f;
    s.pitch_degrees = 0.1f;
  });
  auto r = f.request("GET", "/api/v1/status");
  const std::string body = answer_of(get_status(r)).body;
  EXPECT_NE(body.find(R"("yaw_degrees":-170.0,"pitch_degrees":0.1,)"), std::string::npos) << body;
}

TEST(StatusEndpoint, StateTablePlaybackJobsAndNonFiniteFps) {
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) {
    s.state = runtime::RuntimeState::Idle;
    s.playback_state = runtime::PlaybackState::Paused;
    s.playback_duration_secs = 0.0;
    s.playback_position_secs = 12.5;
    s.fps = std::numeric_limits<float>::infinity();
    s.schedule_status = playlist::ScheduleStatus::Overridden;  // no recorded start: null
    s.media_jobs.with_write([](std::vector<media_pipeline::MediaJob>& jobs) {
      for (auto st : {media_pipeline::MediaJobStatus::Queued, media_pipeline::MediaJobStatus::Downloading,
                      media_pipeline::MediaJobStatus::Complete, media_pipeline::MediaJobStatus::Failed}) {
        media_pipeline::MediaJob j;
        j.status = st;
        jobs.push_back(j);
      }
    });
  });
  auto doc = nlohmann::json::parse(build_status_response(f.state));
  EXPECT_EQ(doc["state"], "paused");
  EXPECT_TRUE(doc["playback_time_seconds"].is_null());
  EXPECT_TRUE(doc["playback_duration_seconds"].is_null());
  EXPECT_TRUE(doc["fps"].is_null());
  EXPECT_EQ(doc["schedule_status"], "overridden");
  EXPECT_TRUE(doc["schedule_override_remaining_seconds"].is_null());
  EXPECT_EQ(doc["active_jobs_count"], 2);

  f.state.with_write([](runtime::SharedState& s) {
    s.state = runtime::RuntimeState::Error;
    s.playback_duration_secs = 60.0;
    s.schedule_config.override_timeout_seconds = 5;
    s.override_started_at = std::chrono::steady_clock::now() - std::chrono::seconds(30);
  });
  doc = nlohmann::json::parse(build_status_response(f.state));
  EXPECT_EQ(doc["state"], "error");
  EXPECT_EQ(doc["playback_time_seconds"], 12.5);
  EXPECT_EQ(doc["playback_duration_seconds"], 60.0);
  EXPECT_EQ(doc["schedule_override_remaining_seconds"], 0.0);
}

TEST(LifecycleEndpoints, AnswerAcceptedAndSendTheirCommand) {
  Fixture f;
  auto shut = f.request("POST", "/api/v1/shutdown", R"({"x":1})");
  Response res = answer_of(request_shutdown(shut));
  EXPECT_EQ(res.status, 202u);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.headers.first("content-type").has_value());
  auto got = f.inbox.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<runtime::RuntimeCommand::Shutdown>());

  auto restart = f.request("POST", "/api/v1/restart");
  EXPECT_EQ(answer_of(request_restart(restart)).status, 202u);
  got = f.inbox.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is<runtime::RuntimeCommand::Restart>());

  // With the loop gone the answer is still accepted.
  { auto gone = std::move(f.inbox); }
  auto late = f.request("POST", "/api/v1/shutdown");
  EXPECT_EQ(answer_of(request_shutdown(late)).status, 202u);
}

TEST(SetupEndpoints, StatusReportsOnlyNonBlankHashes) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {" \t\xE2\x80\x83 ", false},
      {config::hash_setup_password("pw"), true}};
  for (const auto& [hash, configured] : cases) {
    Fixture f;
    f.state.with_write([&](runtime::SharedState& s) { s.config.setup_password_hash = hash; });
    auto r = f.request("GET", "/api/v1/setup/status");
    EXPECT_EQ(answer_of(get_setup_status(r)).body,
              configured ? R"({"password_configured":true})" : R"({"password_configured":false})");
  }
}

TEST(SetupEndpoints, UnlockChecksThePasswordExactlyAsSent) {
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) {
    s.config.setup_password_hash = config::hash_setup_password("open sesame");
  });
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {R"({"password":"open sesame"})", "application/json", 200},
      {R"({"password":"open sesame","extra":1})", "application/json", 200},
      {R"({"password":"open sesame "})", "application/json", 401},
      {R"({"password":"wrong"})", "application/json", 401},
      {R"({"password":""})", "application/json", 401},
      {R"({"password":5})", "application/json", 422},
      {R"({})", "application/json", 422},
      {R"({"password":)", "application/json", 400},
      {R"({"password":"open sesame"})", "text/plain", 415},
  };
  for (const auto& c : cases) {
    auto r = f.request("POST", "/api/v1/setup/unlock", c.body, c.content_type);
    const Response res = answer_of(run_sync(unlock_setup(r)));
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, R"({"unlocked":true})");
    }
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"error":{"code":"UNAUTHORIZED","message":"Incorrect setup password"}})");
    }
  }
}

TEST(SetupEndpoints, UnlockWithoutStoredHashAlwaysFails) {
  for (std::optional<std::string> hash : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
    Fixture f;
    f.state.with_write([&](runtime::SharedState& s) { s.config.setup_password_hash = hash; });
    for (const char* pw : {"", "   ", "x"}) {
      auto r = f.request("POST", "/api/v1/setup/unlock", nlohmann::json{{"password", pw}}.dump());
      // A peer of its own for each attempt, so the wrong-password back-off never answers first.
      static unsigned char next_peer = 1;
      r.peer = api::Peer{boost::asio::ip::address_v4({192, 0, 2, next_peer++}), 40000};
      EXPECT_EQ(answer_of(run_sync(unlock_setup(r))).status, 401u) << pw;
    }
  }
}

}  // namespace
}  // namespace ostrel::api
