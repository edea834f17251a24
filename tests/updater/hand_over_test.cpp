// The hand-over with the real program copied into an installation folder of the test's own: the
// manifest offers a newer package whose stub executable records how it was started. The program
// shuts down in order (a running download's yt-dlp ends), the apply script replaces the files and
// starts the stub from the installation folder with the original arguments.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/zip_fixtures.h"
#include "util/sha256.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateHandOver, ShutsDownInOrderAndTheScriptRestartsTheNewBuildWithTheOriginalArguments) {
  test::TempDir tmp;
  const fs::path install = tmp / "install";
  fs::create_directories(install);
  const fs::path exe = install / "ostrel-runtime";
  fs::copy_file(OSTREL_RUNTIME_EXE, exe);

  // The package: one top-level folder with the new build, and a stray file beside it.
  const std::string stub = "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > restarted-with.txt\n";
  const std::string package = test::make_zip_bytes({
      {"ostrel-runtime-0.2.0/", ""},
      {"ostrel-runtime-0.2.0/ostrel-runtime", stub, 0100755},
      {"ostrel-runtime-0.2.0/share/", ""},
      {"ostrel-runtime-0.2.0/share/notes.txt", "new notes"},
      {"stray.txt", "not part of the build"},
  });
  test::FileServer server;
  server.serve("/pkg.zip", package);
  // The manifest is answered once the test has a download running.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string digest = [&] {
    std::string d = util::sha256_hex(package);
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  server.serve_fn("/native/latest.json", [&, released](const test::SeenRequest&) {
    released.wait_for(60s);
    return test::FakeAnswer{200, nlohmann::json{{"native",
                                                 {{"version", "0.2.0"},
                                                  {"linuxZipUrl", server.url("/pkg.zip")},
                                                  {"sizeBytes", package.size()},
                                                  {"sha256", digest},
                                                  {"required", false}}}}
                                     .dump()};
  });
  // Any yt-dlp run notes its process id and waits: a download that is still running.
  const fs::path data = tmp / "data";
  const fs::path pids = tmp / "ytdlp.pids";
  video_stream::testing::write_script(data / "tools" / "yt-dlp",
                                      fmt::format("echo $$ >> '{}'\nexec sleep 600\n", pids.string()));
  test::write_text(data / "config.json",
                   nlohmann::json{{"rest_bind_address", "::1"},
                                  {"native_update_manifest_url", server.url("/native/latest.json")}}
                       .dump());
  const auto room = wizard::three_wall_room_profile();
  ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room));

  test::RuntimeOptions options;
  options.env = {{"no_proxy", "*"}, {"NO_PROXY", "*"}};
  auto rt = test::RuntimeProcess::start_exe(exe, data, options);
  ASSERT_TRUE(rt.wait_until_serving()) << rt.console();
  const int runtime_pid = rt.pid();
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  // An outside address (this machine's own are refused up front); the stand-in yt-dlp never
  // connects anywhere.
  const auto started = test::http_call(rt.port(), "POST", "/api/v1/media/download", key,
                                       R"({"url":"http://media.example/clips/tour.mp4"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  ASSERT_TRUE(test::wait_until([&] { return !test::read_text(pids).empty(); })) << rt.console();
  const std::string ytdlp_pid = video_stream::testing::read_lines(pids).front();
  release.set_value();

  ASSERT_EQ(rt.wait_exit(60s), 0) << rt.console();
  const std::string console = rt.console();
  const auto exiting =
      console.find(test::msg("Exiting current Ostrel Runtime process so updater helper can replace files"));
  const auto shutting = console.find(test::msg("Shutting down..."));
  ASSERT_NE(exiting, std::string::npos) << console;
  ASSERT_NE(shutting, std::string::npos) << console;
  EXPECT_LT(exiting, shutting);
  // Ended by the shutdown: gone, or a zombie nobody has reaped yet; one left running would sleep
  // on for minutes.
  const auto ended = [&] {
    const std::string status = test::read_text("/proc/" + ytdlp_pid + "/status");
    return status.empty() || status.find("\nState:\tZ") != std::string::npos;
  };
  EXPECT_TRUE(test::wait_until(ended, 5s)) << "the download's yt-dlp outlived the program";

  const fs::path version_dir = data / "updates" / "native" / "0.2.0";
  const auto status = nlohmann::json::parse(test::read_text(data / "updates" / "native-update-status.json"));
  EXPECT_EQ(status["applyStarted"], true);
  EXPECT_EQ(status["updateAvailable"], true);
  EXPECT_EQ(status["latestVersion"], "0.2.0");
  EXPECT_EQ(status["downloadedPath"], (version_dir / "ostrel-runtime-linux-x86_64.zip").string());
  EXPECT_EQ(status["applyScriptPath"], (version_dir / "apply-ostrel-update.sh").string());
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(fs::status(version_dir / "apply-ostrel-update.sh").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The script's log: its four lines in order, each stamped with local time and offset.
  const fs::path apply_log = version_dir / "apply-ostrel-update.log";
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_text(apply_log).find("Update complete") != std::string::npos; }, 30s))
      << test::read_text(apply_log);
  const std::vector<std::string> expected = {
      fmt::format("Waiting for Ostrel process {}", runtime_pid),
      fmt::format("Copying update files to {}", install.string()),
      fmt::format("Restarting {}", exe.string()),
      "Update complete",
  };
  const auto lines = video_stream::testing::read_lines(apply_log);
  ASSERT_EQ(lines.size(), expected.size()) << test::read_text(apply_log);
  const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}[+-]\d\d:\d\d) (.*))");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
    EXPECT_EQ(m[2].str(), expected[i]);
  }

  // The new build's files replaced the old ones; the stray top-level file stayed out.
  const fs::path restarted = install / "restarted-with.txt";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(restarted); }, 30s));
  EXPECT_EQ(test::read_text(exe), stub);
  EXPECT_EQ(test::read_text(install / "share" / "notes.txt"), "new notes");
  EXPECT_FALSE(fs::exists(install / "stray.txt"));
  ASSERT_TRUE(test::wait_until([&] { return video_stream::testing::read_lines(restarted).size() >= 5; }));
  EXPECT_EQ(video_stream::testing::read_lines(restarted),
            (std::vector<std::string>{install.string(), "--data-dir", data.string(), "--port",
                                      std::to_string(rt.port())}));
}

}  // namespace
}  // namespace ostrel
