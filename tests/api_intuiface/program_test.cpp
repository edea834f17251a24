// The experience list and a launch job on the real program, against the cloud fake: the routes
// are in its table behind its guards, the job runs on its server thread and is read and
// cancelled by id through the path parameter.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fakes/intuiface_cloud.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(IntuifaceProgram, ExperiencesAndALaunchJobThroughTheServer) {
  IntuifaceCloudFake cloud;
  cloud.script("/experiences",
               {{200, R"({"items":[{"id":"exp-424242","name":"Reef","snapshotURL":"https://x/p.png"}]})"}});
  cloud.script("/players", {{200, R"([{"id":"room-1","status":"online"}])"}});
  cloud.script("/experiences/playExperience", {{200, ""}});
  cloud.hold("/experiences/playExperience");

  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path local = tmp.path() / "local";
  fs::create_directories(local / "Intuiface" / "player" / "exp-424242");
  // A Player on this machine, as a launch needs one.
  const fs::path player = video_stream::testing::write_script(tmp.path() / "intuiface-player", "exit 0\n");
  json config = {{"rest_bind_address", "::1"},
                 {"intuiface_api_base_url", cloud.base_url()},
                 {"intuiface_api_key", "k3y"},
                 {"intuiface_player_id", "ROOM-1"},
                 {"intuiface_player_path", player.string()},
                 {"test_ca_file", cloud.ca_file()},
                 {"test_resolve_overrides", cloud.resolve_overrides()}};
  write_text(data / "config.json", config.dump());
  RuntimeOptions options;
  options.env = {{"SDL_AUDIODRIVER", "dummy"}, {"LOCALAPPDATA", local.string()}};
  auto rt = RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 60s))
      << rt.console();
  const std::string key = json::parse(read_text(data / "config.json"))["api_key"];

  const auto list = http_call(rt.port(), "GET", "/api/v1/intuiface/cloud/experiences?search=REEF", key);
  ASSERT_EQ(list.status, 200u) << list.body;
  const json experiences = json::parse(list.body)["experiences"];
  ASSERT_EQ(experiences.size(), 1u);
  EXPECT_EQ(experiences[0]["source_label"], "Downloaded");
  EXPECT_EQ(experiences[0]["thumbnail_url"],
            "/api/v1/intuiface/cloud/experience-thumbnail?experience_id=exp-424242");
  EXPECT_EQ(list.body.find("https://x/p.png"), std::string::npos);

  const auto posted =
      http_call(rt.port(), "POST", "/api/v1/intuiface/cloud/play", key, R"({"experience_id":"exp-424242"})");
  ASSERT_EQ(posted.status, 200u) << posted.body;
  const std::string id = json::parse(posted.body)["job_id"];
  EXPECT_EQ(json::parse(posted.body)["action"], "play");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& r : cloud.requests())
          if (r.path == "/experiences/playExperience") return true;
        return false;
      },
      20s));
  const auto cancelled = http_call(rt.port(), "DELETE", "/api/v1/intuiface/cloud/play/" + id, key);
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["message"], "Launch cancelled locally");
  json job;
  EXPECT_TRUE(wait_until(
      [&] {
        job = json::parse(
            http_call(rt.port(), "GET", "/api/v1/intuiface/cloud/play/%7B" + id + "%7D", key).body);
        return job["message"] == "Launch cancelled locally while waiting for Intuiface";
      },
      20s))
      << job.dump();
  EXPECT_EQ(http_call(rt.port(), "GET", "/api/v1/intuiface/cloud/play/abc", key).status, 400u);
  EXPECT_EQ(http_call(rt.port(), "DELETE", "/api/v1/intuiface/cloud/play/abc", key).status, 204u);
  cloud.release();

  EXPECT_EQ(http_call(rt.port(), "POST", "/api/v1/shutdown", key).status, 202u);
  EXPECT_EQ(rt.wait_exit(30s), 0) << rt.console();
  EXPECT_EQ(rt.console().find("k3y"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
