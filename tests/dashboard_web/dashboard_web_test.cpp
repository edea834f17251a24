// The dashboard's own script: its logic in jsdom (node:test), then the whole dashboard in
// headless Chromium against the real program. Both run Node.js tools from tests/node; each
// test skips with a message when a tool is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fakes/file_server.h"
#include "fakes/imagery_server.h"
#include "fakes/intuiface_cloud.h"
#include "fakes/map_tile_server.h"
#include "fakes/sketchfab_server.h"
#include "streetview/streetview.h"
#include "support/media_fixtures.h"
#include "support/model_fixtures.h"
#include "support/private_display.h"
#include "support/runtime_process.h"
#include "support/splat_formats.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace {

const std::string kSource = OSTREL_SOURCE_DIR;
const std::string kTools = kSource + "/tests/node";
constexpr const char* kChromium = "/usr/bin/chromium";

bool has(const std::string& shell_test) {
  return std::system((shell_test + " >/dev/null 2>&1").c_str()) == 0;
}

// scripts/test.sh installs every tool these tests use, so a run on CI (CI=true) that lacks one
// has a broken install step: there a missing tool fails the test instead of skipping it.
bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}
#define SKIP_UNLESS_ON_CI(message)                               \
  do {                                                           \
    if (on_ci()) {                                               \
      GTEST_FAIL() << message << " (a skip on CI is a failure)"; \
    } else {                                                     \
      GTEST_SKIP() << message;                                   \
    }                                                            \
  } while (0)

// Runs a command, echoing its output, and returns its exit status.
int run_echoed(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) fwrite(buf, 1, n, stdout);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DashboardScript, LogicTestsPassInJsdom) {
  if (!has("command -v node")) SKIP_UNLESS_ON_CI("node is not installed");
  if (!has("test -d " + kTools + "/node_modules/jsdom"))
    SKIP_UNLESS_ON_CI("jsdom is not installed (scripts/install-deps.sh installs it)");
  EXPECT_EQ(run_echoed(fmt::format("cd '{}' && node --test dashboard/", kTools)), 0);
}

// Skips unless node, Debian's chromium and playwright-core are there; else starts the program
// with a known setup password on loopback and runs one browser script against it, which ends by
// shutting the program down through the API.
class DashboardBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has("command -v node")) SKIP_UNLESS_ON_CI("node is not installed");
    if (!has(std::string("test -x ") + kChromium))
      SKIP_UNLESS_ON_CI("Debian's chromium is not installed (scripts/install-deps.sh installs it)");
    if (!has("test -d " + kTools + "/node_modules/playwright-core"))
      SKIP_UNLESS_ON_CI("playwright-core is not installed (scripts/install-deps.sh installs it)");
  }

  // Runs dashboard/<script> against a fresh program; the screenshots go to <out>. `settings`
  // join the program's config.json, `script_args` the script's command line, `env` the
  // program's environment.
  void run_script(const std::string& script, const std::filesystem::path& out,
                  const nlohmann::json& settings = {}, const std::string& script_args = "",
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    std::filesystem::create_directories(data);
    nlohmann::json config = {{"rest_bind_address", "::1"},
                             {"api_key", "replaced at start"},
                             {"setup_password_hash", ostrel::config::hash_setup_password(kPassword)}};
    if (settings.is_object()) config.update(settings);
    ostrel::test::write_text(data / "config.json", config.dump());
    ostrel::test::RuntimeOptions options;
    options.env = std::move(env);
    options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    auto rt = ostrel::test::RuntimeProcess::start(data, options);
    ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on [::1]:{}", rt.port()))) << rt.console();
    std::ifstream stored(data / "config.json");
    const std::string key = nlohmann::json::parse(stored)["api_key"];
    std::filesystem::create_directories(out);
    std::printf("screenshots: %s\n", out.string().c_str());
    const int status = run_echoed(
        fmt::format("cd '{}' && node dashboard/{} --base 'http://[::1]:{}' --key '{}' "
                    "--setup-password '{}' --out '{}' --chromium '{}' {}",
                    kTools, script, rt.port(), key, kPassword, out.string(), kChromium, script_args));
    EXPECT_EQ(status, 0) << rt.console();
    EXPECT_EQ(rt.wait_exit(std::chrono::seconds(20)), 0) << rt.console();
  }

  static constexpr const char* kPassword = "room setup 42";
  ostrel::test::TempDir tmp;
  std::filesystem::path data = tmp.path() / "data";
};

// A .splat file (32 bytes a splat: position, scale, colour, rotation) of the red sphere.
std::string red_sphere_splat() {
  std::string out;
  for (const auto& p : ostrel::test::red_sphere_points(12, 24)) {
    const float fields[6] = {p[0], p[1], p[2], 0.02f, 0.02f, 0.02f};
    char bytes[sizeof fields];
    std::memcpy(bytes, fields, sizeof fields);
    out.append(bytes, sizeof fields);
    out += std::string("\xff\x00\x00\xff\xff\x80\x80\x80", 8);
  }
  return out;
}

TEST_F(DashboardBrowser, RunsAgainstTheProgramInChromium) {
  // The screenshots stay after the run, beside the test program's other output.
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("browser.mjs", out);
  for (const char* shot : {"dashboard-1440x900.png", "dashboard-390x844.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Clear against the program's real routes, the Bright palette, the masked setup password and
// the top bar at 390 px.
TEST_F(DashboardBrowser, TopBarActionsWorkInChromium) {
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("topbar.mjs", out);
  for (const char* shot : {"bright-1440x900.png", "setup-password-1440x900.png", "topbar-home-390x844.png",
                           "bright-390x844.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Desktop Control on an X server of its own: the touchpad's drag, taps and double taps, text and
// Ctrl + Enter reach the X desktop (the pointer read with xdotool, presses and keys seen by xev).
TEST_F(DashboardBrowser, DesktopControlDrivesTheXDesktopInChromium) {
  for (const char* tool : {"xdotool", "xev", "stdbuf"})
    if (!has(std::string("command -v ") + tool)) SKIP_UNLESS_ON_CI(tool << " is not installed");
  ostrel::test::PrivateDisplay display;
  if (!display.ok()) SKIP_UNLESS_ON_CI("no X server: " << display.error());
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("desktop.mjs", out);
  for (const char* shot : {"desktop-390x844.png", "desktop-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// SuperSplat: a local .splat loads, a held walk button moves the splat camera, a two-word search
// reaches the loopback gallery; then Clear empties the projection.
TEST_F(DashboardBrowser, SuperSplatLoadsWalksSearchesAndClearsInChromium) {
  ostrel::test::FileServer gallery;
  gallery.serve(
      "/?q=garden%20scan&time=all",
      R"(<a href="/scene/gs1" title="Garden scan">x</a><a href="/scene/gs2" title="Old garden">y</a>)");
  const auto file = tmp.path() / "atrium.splat";
  ostrel::test::write_text(file, red_sphere_splat());
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("splat.mjs", out,
             {{"supersplat_site_url", gallery.url_at("splat.test", "/")},
              {"test_resolve_overrides", {fmt::format("splat.test:{}:127.0.0.1", gallery.port())}}},
             fmt::format("--splat-file '{}' --search 'garden scan' --search-titles 'Garden scan|Old garden'",
                         file.string()),
             {{"SUPERSPLAT_API_TOKEN", "test-export-token"}, {"no_proxy", "*"}, {"NO_PROXY", "*"}});
  EXPECT_EQ(gallery.hits("/?q=garden%20scan&time=all"), 1);
  for (const char* shot : {"splat-390x844.png", "splat-1440x900.png", "splat-search-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// YouTube with a fake yt-dlp in the data folder's tools: search lines from the fake, watch
// addresses handed to the real yt-dlp as a loopback 360 clip.
TEST_F(DashboardBrowser, YouTubeSearchesStagesAndControlsPlaybackInChromium) {
  namespace vt = ostrel::video_stream::testing;
  const auto ffmpeg = vt::find_ffmpeg_with_ffprobe();
  if (!ffmpeg) SKIP_UNLESS_ON_CI(vt::kNoFfmpegReason);
  const auto ytdlp = vt::find_on_path("yt-dlp");
  if (!ytdlp) SKIP_UNLESS_ON_CI("yt-dlp is not installed (Debian package yt-dlp)");
  const auto clip = tmp.path() / "tour360.mp4";
  if (!vt::make_spherical_mp4(*ffmpeg, clip, 30, "512x256", true))
    SKIP_UNLESS_ON_CI("mkvpropedit is not installed (Debian package mkvtoolnix)");
  ostrel::test::FileServer server;
  server.serve("/clips/tour360.mp4", ostrel::test::read_text(clip),
               {.content_type = "video/mp4", .ranges = true});

  // Every search run prints the same 40 results; the program's search keeps them apart by id.
  constexpr int kResults = 40;
  std::filesystem::create_directories(data / "tools");
  vt::write_script(data / "tools" / "yt-dlp",
                   fmt::format(R"(
if [ "$1" = "--dump-json" ]; then
  i=0
  while [ $i -lt {0} ]; do
    printf '{{"id":"vid%08d","title":"Ocean tour %d","uploader":"Reef cam","duration":%d}}\n' $i $i $((60 + i))
    i=$((i + 1))
  done
  exit 0
fi
n=$#
for a in "$@"; do
  case "$a" in *"/watch?v="*) a='{1}' ;; esac
  set -- "$@" "$a"
done
shift "$n"
exec '{2}' "$@"
)",
                               kResults, server.url("/clips/tour360.mp4"), ytdlp->string()));
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  // The worker checks the watch address's host before yt-dlp runs: the watch host resolves to
  // loopback, where the fake then hands the clip's address on.
  run_script("youtube.mjs", out, {{"test_resolve_overrides", {"www.youtube.com:443:127.0.0.1"}}},
             fmt::format("--search 'ocean tour' --results {}", kResults),
             {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
  EXPECT_GE(server.hits("/clips/tour360.mp4"), 1);
  for (const char* shot : {"youtube-results-390x844.png", "youtube-playing-390x844.png",
                           "youtube-error-390x844.png", "youtube-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Matterport with the stand-in viewer bundle of tests/node/dashboard and every Matterport address
// on a closed loopback port: the key, staging, the frame, sweep sync by public key, navigation,
// Floorplan, the look joystick and the missing-SDK message.
TEST_F(DashboardBrowser, MatterportControllerSyncsSweepsInChromium) {
  const std::string closed = fmt::format("https://127.0.0.1:{}", ostrel::test::free_tcp_port());
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("matterport.mjs", out,
             {{"matterport_viewer_origin", closed},
              {"matterport_discover_origin", closed},
              {"matterport_model_api_url", closed + "/api/models/graph"}},
             "--sid StandInSpc1",
             {{"OSTREL_MATTERPORT_BUNDLE_DIR", kTools + "/dashboard/matterport-bundle"},
              {"no_proxy", "*"},
              {"NO_PROXY", "*"}});
  for (const char* shot :
       {"matterport-settings-1440x900.png", "matterport-1440x900.png", "matterport-390x844.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// The object studio against the Sketchfab fake: a .glb imported by the file field and by a drop,
// pads, buttons and slider, hide, copy and remove, a result dragged onto the list, a saved scene
// restored, and in setup mode an environment entered and walked.
TEST_F(DashboardBrowser, ObjectStudioPlacesModelsInChromium) {
  ostrel::test::SketchfabServer fake;
  const std::string glb = ostrel::test::glb_of({ostrel::test::box_part()});
  const nlohmann::json listable = {
      {"isDownloadable", true},
      {"license", {{"slug", "by"}}},
      {"archives", {{"glb", {{"size", glb.size()}, {"vertexCount", 24}, {"faceCount", 12}}}}}};
  const std::string chair_uid = "chair0123456789abcdef";
  const std::string hall_uid = "hall00123456789abcdef";
  nlohmann::json chair = listable;
  chair.update({{"uid", chair_uid}, {"name", "Red Chair"}, {"user", {{"displayName", "Ana"}}}});
  nlohmann::json hall = listable;
  hall.update({{"uid", hall_uid}, {"name", "Old Hall Room"}, {"user", {{"displayName", "Bo"}}}});
  fake.set_search({{"results", nlohmann::json::array({chair, hall})}});
  fake.add_model(chair_uid, {{"name", "Red Chair"}}, glb);
  fake.add_model(hall_uid, {{"name", "Old Hall Room"}}, glb);
  const auto model = tmp.path() / "Crate.glb";
  ostrel::test::write_text(model, glb);
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("objects.mjs", out,
             {{"sketchfab_api_url", fake.api_base()},
              {"sketchfab_site_url", fake.site()},
              {"test_resolve_overrides", fake.resolve_overrides()}},
             fmt::format("--model '{}' --chair {} --hall {}", model.string(), chair_uid, hall_uid),
             {{"SKETCHFAB_API_TOKEN", "test-user-token"}, {"no_proxy", "*"}, {"NO_PROXY", "*"}});
  EXPECT_GE(fake.searches().size(), 1u);
  for (const char* shot : {"objects-1440x900.png", "objects-390x844.png", "objects-environment-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Maps against loopback imagery, geocoder and tile fakes: a place search opens the panorama, the
// street tiles come by the sub-host rule, steps, pan, pinch, hold and double tap on the phone;
// on the desktop the satellite style's first host fails and the second serves, full-screen
// rotation and the wheel.
TEST_F(DashboardBrowser, MapsFindsAPlaceStepsAndDrawsItsTilesInChromium) {
  ostrel::test::ImageryServer imagery;
  ostrel::test::MapTileServer tiles;
  tiles.answer_host("satellite.tiles.test", ostrel::test::FakeAnswer{404, "no imagery here"});
  constexpr double kLat = 51.4967, kLng = -0.1764;
  const std::vector<ostrel::streetview::TileSize> sizes(6, ostrel::streetview::TileSize{512, 256});
  const auto [ahead_lat, ahead_lng] = ostrel::streetview::destination_point(kLat, kLng, 0, 30);
  const ostrel::test::FakePano ahead{
      .pano_id = "aheadpano01", .lat = ahead_lat, .lng = ahead_lng, .heading = 0, .tile_sizes = sizes};
  ostrel::test::FakePano start{
      .pano_id = "startpano01", .lat = kLat, .lng = kLng, .heading = 0, .tile_sizes = sizes};
  start.neighbours.push_back(ostrel::test::ImageryServer::neighbour(ahead));
  imagery.add_pano(start);
  imagery.add_pano(ahead);
  imagery.set_geocoder_answer(
      {200, fmt::format(
                R"([{{"lat":"{}","lon":"{}","display_name":"Natural History Museum, Cromwell Road, London",)"
                R"("class":"tourism","type":"museum"}}])",
                kLat, kLng)});
  nlohmann::json overrides = tiles.resolve_overrides();
  for (const auto& entry : imagery.client_options().resolve_overrides) overrides.push_back(entry);
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("maps.mjs", out,
             {{"streetview_rpc_url", imagery.base_url()},
              {"streetview_tile_url", imagery.base_url()},
              {"streetview_photo_url", imagery.base_url()},
              {"geocoder_url", imagery.base_url()},
              {"map_tiles_street_url", tiles.street_url()},
              {"map_tiles_satellite_url", tiles.satellite_url()},
              {"map_tiles_satellite_fallback_urls", tiles.satellite_fallback_urls()},
              {"test_resolve_overrides", overrides}},
             fmt::format("--tile-port {} --place 'Natural History Museum' --start-pano startpano01 "
                         "--ahead-pano aheadpano01",
                         tiles.port()),
             {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
  // The browser fetched the tiles itself: street tiles from the sub-hosts, satellite ones from
  // both imagery hosts.
  std::set<std::string> hosts;
  for (const auto& r : tiles.requests()) hosts.insert(r.host);
  // Each satellite tile that the second imagery host served was asked of it at least 250 ms after
  // the first host refused it.
  std::map<std::string, std::chrono::steady_clock::time_point> refused;
  std::vector<std::chrono::milliseconds> gaps;
  for (const auto& r : tiles.requests()) {
    if (r.host == "satellite.tiles.test") refused.try_emplace(r.target, r.at);
    if (r.host != "satellite2.tiles.test") continue;
    const auto first = refused.find(r.target);
    ASSERT_NE(first, refused.end()) << r.target;
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - first->second));
  }
  EXPECT_GE(gaps.size(), 4u);
  for (const auto gap : gaps) EXPECT_GE(gap.count(), 250) << "the second host was asked too soon";
  for (const char* host : {"satellite.tiles.test", "satellite2.tiles.test"})
    EXPECT_TRUE(hosts.contains(host)) << host;
  EXPECT_GE(hosts.size(), 4u);
  for (const char* shot :
       {"maps-empty-390x844.png", "maps-390x844.png", "maps-zoomed-390x844.png",
        "maps-satellite-1440x900.png", "maps-fullscreen-1440x900.png", "maps-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Intuiface against the loopback cloud fake, with the Player a test program under the test
// folder's ProgramFiles and the Player's experiences under its LOCALAPPDATA: key and Player saved,
// Ready with one ready toast, Launch and Close Player; thumbnails from the runtime's proxy,
// filters, a launch that completes when its folder appears, and Escape cancelling another.
TEST_F(DashboardBrowser, IntuifaceKeysThePlayerBrowsesAndLaunchesInChromium) {
  ostrel::test::IntuifaceCloudFake cloud;
  std::vector<std::uint8_t> rgba(320 * 180 * 4, 200);
  const auto png = ostrel::test::encode_png(rgba, 320, 180);
  cloud.picture("/pictures/thumb.png", [&](const ostrel::test::IntuifaceCloudFake::Request&) {
    return ostrel::test::FakeAnswer{
        200, std::string(png.begin(), png.end()), {{"Content-Type", "image/png"}}};
  });
  const std::string thumb = cloud.picture_url("/pictures/thumb.png", false);
  cloud.script("/experiences",
               {{200, fmt::format(R"({{"items":[{{"id":"reef-0001","name":"Reef","snapshotURL":"{0}"}},)"
                                  R"({{"id":"forest-0002","name":"Forest","snapshotURL":"{0}"}},)"
                                  R"({{"id":"lobby-0003","name":"Lobby","snapshotURL":"{0}"}}]}})",
                                  thumb)}});
  cloud.script("/players", {{200, R"([{"id":"room-1","name":"Room","status":"online"}])"}});
  cloud.script("/experiences/playExperience", {{200, ""}});
  cloud.script("/experiences/pushThenPlayExperience", {{200, ""}});

  const auto program_files = tmp.path() / "ProgramFiles";
  const auto local = tmp.path() / "LocalAppData";
  const auto staging = local / "Intuiface" / "player";
  std::filesystem::create_directories(staging / "lobby-0003");
  const auto player = program_files / "Intuiface" / "Player" / "intuiface-player";
  const auto pid_file = tmp.path() / "player.pid";
  std::filesystem::create_directories(player.parent_path());
  ostrel::test::write_text(
      player, fmt::format("#!/bin/sh\necho $$ > '{}'\nwhile :; do sleep 1; done\n", pid_file.string()));
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);

  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script(
      "intuiface.mjs", out,
      {{"intuiface_api_base_url", cloud.base_url()},
       {"test_ca_file", cloud.ca_file()},
       {"test_resolve_overrides", cloud.resolve_overrides()}},
      fmt::format("--cloud-key 'cloud-k3y' --player-id room-1 --player-pid-file '{}' --staging-dir '{}' "
                  "--stage-id forest-0002 --stage-name Forest --slow-id reef-0001",
                  pid_file.string(), staging.string()),
      {{"ProgramFiles", program_files.string()},
       {"LOCALAPPDATA", local.string()},
       {"no_proxy", "*"},
       {"NO_PROXY", "*"}});
  bool pushed = false;
  for (const auto& r : cloud.requests()) pushed = pushed || r.path == "/experiences/pushThenPlayExperience";
  EXPECT_TRUE(pushed);
  for (const char* shot :
       {"intuiface-empty-390x844.png", "intuiface-ready-390x844.png", "intuiface-library-1440x900.png",
        "intuiface-launch-1440x900.png", "intuiface-1440x900.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

}  // namespace
