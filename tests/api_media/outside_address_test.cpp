// The routes that hand a caller's address to yt-dlp (downloads, YouTube stream and preload)
// refuse every form of this machine and its link at once with 400, before any job, command or
// program exists; nothing connects to the trap listening there.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/ip/host_name.hpp>
#include <nlohmann/json.hpp>

#include "api/youtube/media.h"
#include "api/youtube/youtube.h"
#include "config/data_folder.h"
#include "fakes/connection_trap.h"
#include "runtime/download_job.h"
#include "support/api_handler.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/http_client.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OutsideAddressRoutes, EveryFormOfThisMachineIsRefusedAtOnce) {
  test::TempDir tmp;
  test::ApiFixture f;
  const auto paths = config::DataPaths::from_data_dir(tmp / "data");
  ASSERT_TRUE(config::prepare_data_folder(paths));
  const fs::path ytdlp =
      video_stream::testing::write_script(tmp / "yt-dlp", "touch '" + (tmp / "ran").string() + "'\n");
  f.state.with_write([&](runtime::SharedState& s) {
    s.paths = paths;
    s.tools.ytdlp = ytdlp;
    s.tools.ffmpeg = ytdlp;
    // A pin of another name (to another loopback address) leaves these forms refused.
    s.config.test_resolve_overrides = {"fake.test:80:127.0.0.3"};
  });
  test::ConnectionTrap trap("127.0.0.1");
  const std::string port = std::to_string(trap.port());
  const std::vector<std::string> addresses = {
      "http://127.0.0.1:" + port + "/page",
      "http://0.0.0.0:" + port + "/page",
      "http://localhost:" + port + "/page",
      "http://[::1]:" + port + "/page",
      "http://[::ffff:127.0.0.1]:" + port + "/page",
      "http://169.254.169.254/latest/meta-data/",
      "https://[fe80::1]/page",
      "http://" + boost::asio::ip::host_name() + ":" + port + "/page",  // this machine's own name
  };
  const std::string refused =
      test::envelope("INVALID_REQUEST", fmt::format("url refused: {}", util::local_destination_refused));
  const std::pair<const char*, test::AsyncHandler> routes[] = {
      {"/api/v1/media/download", api::post_media_download},
      {"/api/v1/youtube/download", api::post_youtube_download},
      {"/api/v1/youtube/stream", api::post_youtube_stream},
      {"/api/v1/youtube/preload", api::post_youtube_preload},
  };
  for (const auto& [path, handler] : routes) {
    for (const std::string& address : addresses) {
      SCOPED_TRACE(fmt::format("{} {}", path, address));
      const api::Response answer = f.call(handler, "POST", path, nlohmann::json{{"url", address}}.dump());
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(answer.body, refused);
    }
  }
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.state.with_read([](const runtime::SharedState& s) {
    return s.media_jobs.with_read([](const auto& list) { return list.empty(); });
  }));
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  EXPECT_EQ(trap.connections(), 0);

  // The pinned test name passes the route (its own run then goes through the egress filter).
  const api::Response pinned = f.call(api::post_youtube_stream, "POST", "/api/v1/youtube/stream",
                                      R"({"url":"http://fake.test/watch?v=a"})");
  EXPECT_EQ(pinned.status, 202u);
  EXPECT_EQ(f.sent().size(), 1u);
}

}  // namespace
}  // namespace ostrel
