// The real program: missing tools are installed from the configured sources at start, and tools
// already on PATH are found and nothing is downloaded.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "tool_downloader/tool_fixtures.h"
#include "util/sha256.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json tools_of_snapshot(const test::RuntimeProcess& rt, const fs::path& data) {
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  const auto answer = test::http_call(rt.port(), "GET", "/api/v1/debug/runtime-snapshot", key);
  if (answer.status != 200) return {};
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object()) return {};
  for (const auto& [k, v] : body.items())
    if (v.is_object() && v.contains("tools")) return v["tools"];
  return body.value("tools", nlohmann::json());
}

TEST(ToolsAtStart, MissingToolsAreInstalledFromTheConfiguredSources) {
  test::TempDir tmp;
  test::FileServer server;
  const std::string ytdlp = "#!/bin/sh\necho yt-dlp\n";
  const std::string zip = test::make_zip_bytes({{"ffmpeg-8.1/bin/ffmpeg", "#!/bin/sh\n", 0100755},
                                                {"ffmpeg-8.1/bin/ffprobe", "#!/bin/sh\n", 0100755}});
  server.serve("/yt-dlp", ytdlp);
  server.serve("/ffmpeg.zip", zip);
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  fs::create_directories(tmp / "bare-bin");
  test::write_text(data / "config.json", nlohmann::json{{"rest_bind_address", "::1"},
                                                        {"ytdlp_download_url", server.url("/yt-dlp")},
                                                        {"ytdlp_download_sha256", util::sha256_hex(ytdlp)},
                                                        {"ffmpeg_download_url", server.url("/ffmpeg.zip")},
                                                        {"ffmpeg_download_sha256", util::sha256_hex(zip)}}
                                             .dump());
  auto rt = test::RuntimeProcess::start(data, {.env = {{"PATH", (tmp / "bare-bin").string()}}});
  ASSERT_TRUE(rt.wait_for_log("ffprobe also available at", 30s)) << rt.console();
  ASSERT_TRUE(rt.wait_for_log("REST API listening on", 30s)) << rt.console();

  const std::string console = rt.console();
  for (const char* line : {"yt-dlp not found — will auto-download", "ffmpeg not found — will auto-download",
                           "[tool_dl] yt-dlp ready at ", "yt-dlp auto-download complete: ",
                           "[tool_dl] ffmpeg ready at ", "ffmpeg auto-download complete: "})
    EXPECT_NE(console.find(line), std::string::npos) << line;
  EXPECT_EQ(test::tree(data / "tools"), (std::vector<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe"})
    EXPECT_TRUE(test::is_executable_file(data / "tools" / name)) << name;
  // The shared state now holds both paths.
  EXPECT_TRUE(test::wait_until([&] {
    const auto tools = tools_of_snapshot(rt, data);
    return tools.value("ytdlp_available", false) && tools.value("ffmpeg_available", false);
  })) << tools_of_snapshot(rt, data).dump();

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

TEST(ToolsAtStart, ToolsOnPathAreFoundAndNothingIsDownloaded) {
  test::TempDir tmp;
  test::FileServer server;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  // Programs of the names the runtime looks for, as the distribution's packages put them on PATH.
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe"}) test::write_text(bin / name, "#!/bin/sh\n");
  test::write_text(data / "config.json", nlohmann::json{{"rest_bind_address", "::1"},
                                                        {"ytdlp_download_url", server.url("/yt-dlp")},
                                                        {"ytdlp_download_sha256", std::string(64, '0')}}
                                             .dump());
  auto rt = test::RuntimeProcess::start(data, {.env = {{"PATH", bin.string()}}});
  ASSERT_TRUE(rt.wait_for_log("REST API listening on", 30s)) << rt.console();
  const std::string console = rt.console();
  EXPECT_NE(console.find("yt-dlp found at " + (bin / "yt-dlp").string()), std::string::npos) << console;
  EXPECT_NE(console.find("ffmpeg found at " + (bin / "ffmpeg").string()), std::string::npos) << console;
  EXPECT_NE(console.find("ffprobe found at " + (bin / "ffprobe").string()), std::string::npos) << console;
  EXPECT_EQ(console.find("will auto-download"), std::string::npos);
  EXPECT_EQ(console.find("[tool_dl]"), std::string::npos);
  EXPECT_EQ(server.hits("/yt-dlp"), 0);
  EXPECT_TRUE(test::tree(data / "tools").empty());
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

// On a machine set up by the install script, the distribution's own programs are found.
TEST(ToolsAtStart, TheInstalledPackagesAreFound) {
  for (const char* tool : {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  auto rt = test::RuntimeProcess::start(data);
  ASSERT_TRUE(rt.wait_for_log("REST API listening on", 30s)) << rt.console();
  const std::string console = rt.console();
  EXPECT_NE(console.find("yt-dlp found at /usr/bin/yt-dlp"), std::string::npos) << console;
  EXPECT_NE(console.find("ffmpeg found at /usr/bin/ffmpeg"), std::string::npos) << console;
  EXPECT_EQ(console.find("[tool_dl]"), std::string::npos);
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
