// Local video through the standalone dispatcher, the real worker and ffmpeg on an offscreen
// renderer: a picture on the walls gives way to black the moment a video is asked to play, the
// video's frames then fill every wall as a still picture of them would, the debug snapshot
// carries the worker's status while it plays, a video that cannot start leaves the walls black
// with its error in the status, and cube map and stereo files show their left eye's panorama
// the right way up.
#include <gtest/gtest.h>

#include <chrono>

#include "api/system/debug_snapshot.h"
#include "app/frame_view.h"
#include "app/loop_services.h"
#include "diagnostics/diagnostics.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/offscreen_dispatch.h"
#include "support/test_pictures.h"
#include "tool_args/media_input.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using runtime::RuntimeCommand;
using RC = runtime::RuntimeCommand;
using profile::SurfaceRole;
using test::near;
using test::Rgb;

class VideoDispatch : public test::OffscreenDispatchTest {
 protected:
  VideoDispatch() : OffscreenDispatchTest(960, 540) {}
  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    auto ffmpeg = video_stream::testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << video_stream::testing::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
  }
  void give_tools() {
    shared.with_write([&](runtime::SharedState& s) {
      s.tools.ffmpeg = ffmpeg_;
      s.tools.ytdlp = "/nonexistent/yt-dlp";  // never run for local files
    });
  }
  content::ContentItem add_video_item(const std::string& name, const fs::path& file) {
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = name;
    item.type = content::ContentType::Video360;
    item.local_path = file.string();
    shared.with_write([&](runtime::SharedState& s) { s.library.push_back(item); });
    return item;
  }
  // One frame as the window loop composes it: the worker's newest frame, then the content pass.
  std::vector<std::uint8_t> frame() {
    app::follow_video_worker(services, shared, *renderer);
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    renderer::FrameInputs inputs =
        shared.with_read([](const runtime::SharedState& s) { return app::frame_inputs_of(s); });
    inputs.projection_visible = true;  // the walls' content, whatever the window shows
    renderer::compose_frame(*renderer, inputs, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    return renderer->queue.read_texture(*renderer->offscreen_target);
  }
  // Frames about every 10 ms until `done` holds (30 s at most: the probes of a file take a
  // while on a loaded machine); commands from decode threads are dispatched meanwhile.
  bool frames_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      (void)frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto c = receiver->recv_for(std::chrono::milliseconds(10)))
        app::handle_runtime_command(std::move(*c), *ctx);
    }
  }
  Rgb centre(const std::vector<std::uint8_t>& px, SurfaceRole role) const {
    return test::surface_centre_colour(*renderer, px, role).value_or(Rgb{-100, -100, -100});
  }
  bool every_wall(const std::vector<std::uint8_t>& px, Rgb colour) const {
    for (const auto* s : renderer->enabled_surfaces())
      if (!near(centre(px, s->role), colour)) return false;
    return true;
  }
  std::optional<std::string> last_error() const {
    return shared.with_read([](const runtime::SharedState& s) { return s.last_error; });
  }
  fs::path ffmpeg_;
};

constexpr Rgb kBlack{0, 0, 0}, kBlue{0, 0, 255}, kRed{255, 0, 0};

TEST_F(VideoDispatch, PictureGivesWayToBlackThenToTheVideoAndTheSnapshotShowsIt) {
  give_tools();
  const fs::path red = dir.path() / "red.mkv";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, "color=c=red:s=128x64:r=30:d=6", "", red));
  if (!video_stream::testing::mark_mkv_projection(red, 1))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";

  send(RC::LoadContent{add_bmp_item("blue", 64, 32, {0, 0, 255}).id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures.has_value(); }));
  send(RC::Play{});
  ASSERT_TRUE(every_wall(frame(), kBlue));

  send(RC::LoadContent{add_video_item("red", red).id});
  send(RC::Play{});
  // Asked to play: the picture is gone before any video frame has come.
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_TRUE(every_wall(frame(), kBlack));
  ASSERT_TRUE(frames_until([&] { return shown_mode() == renderer::RenderContentMode::Video; }));
  std::vector<std::uint8_t> px;
  ASSERT_TRUE(frames_until([&] {
    px = frame();
    return every_wall(px, kRed);
  }));

  api::ApiContext context;
  context.commands = *shared.with_read([](const runtime::SharedState& s) { return s.loop_command_sender; });
  context.state = shared;
  const auto snapshot = api::build_debug_snapshot(context);
  ASSERT_TRUE(snapshot["video"].is_object()) << snapshot.dump();
  const auto& status = snapshot["video"]["status"];
  EXPECT_TRUE(status["state"] == "buffering" || status["state"] == "playing") << status.dump();
  EXPECT_EQ(status["width"], 128);
  EXPECT_EQ(status["is_360"], true);
  EXPECT_TRUE(snapshot["video"]["worker"].contains("master_clock"));
  EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.playback_state; }),
            runtime::PlaybackState::Playing);

  send(RC::Stop{});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
}

TEST_F(VideoDispatch, AQuarteredFileShowsTheWallsTheStillPictureOfItShows) {
  give_tools();
  // Four coloured quarters, an eighth to the side so that each wall's centre lies inside one.
  constexpr std::uint32_t w = 256, h = 128;
  const auto rgba = test::banded_panorama(w, h, {kBlue, kRed, Rgb{0, 255, 0}, Rgb{255, 255, 0}}, w / 8);
  const fs::path picture = dir.path() / "quarters.png";
  test::write_bytes(picture, test::encode_png(rgba, w, h));
  content::ContentItem still;
  still.id = Uuid::new_v4();
  still.title = "quarters";
  still.local_path = picture.string();
  shared.with_write([&](runtime::SharedState& s) { s.library.push_back(still); });
  send(RC::LoadContent{still.id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures.has_value(); }));
  send(RC::Play{});
  const auto still_px = frame();
  // Each wall shows a quarter of its own: the comparison below is not black against black.
  std::vector<Rgb> walls;
  for (const auto* s : renderer->enabled_surfaces()) {
    const Rgb c = centre(still_px, s->role);
    for (const Rgb& other : walls) EXPECT_FALSE(near(c, other));
    EXPECT_FALSE(near(c, kBlack));
    walls.push_back(c);
  }

  // The same picture as a 12 s video, its colours encoded as the display decodes them.
  const fs::path video = dir.path() / "quarters.mkv";
  ASSERT_TRUE(video_stream::testing::make_video(
      ffmpeg_,
      "movie=" + picture.string() +
          ",loop=loop=359:size=1,setpts=N/30/TB,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
      "", video, {"-r", "30"}));
  if (!video_stream::testing::mark_mkv_projection(video, 1))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  send(RC::PlayLocalVideo{video.string()});
  std::vector<std::uint8_t> px;
  const auto same_walls = [&] {
    for (const auto* s : renderer->enabled_surfaces())
      if (!near(centre(px, s->role), centre(still_px, s->role))) return false;
    return true;
  };
  EXPECT_TRUE(frames_until([&] {
    px = frame();
    return shown_mode() == renderer::RenderContentMode::Video && same_walls();
  }));
  for (const auto* s : renderer->enabled_surfaces()) {
    const Rgb a = centre(still_px, s->role), b = centre(px, s->role);
    EXPECT_TRUE(near(a, b)) << profile::surface_role_display_text(s->role) << ": " << a.r << "," << a.g << ","
                            << a.b << " vs " << b.r << "," << b.g << "," << b.b;
  }
}

TEST_F(VideoDispatch, AVideoThatCannotStartLeavesTheWallsBlackWithItsError) {
  send(RC::LoadContent{add_bmp_item("blue", 64, 32, {0, 0, 255}).id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures.has_value(); }));
  send(RC::Play{});
  ASSERT_TRUE(every_wall(frame(), kBlue));

  // Without the tools no worker can start.
  const fs::path flat = dir.path() / "flat.mp4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, "testsrc2=s=1920x1080:r=10:d=1", "", flat));
  send(RC::LoadContent{add_video_item("flat", flat).id});
  send(RC::Play{});
  EXPECT_TRUE(every_wall(frame(), kBlack));
  EXPECT_EQ(last_error(), "yt-dlp or ffmpeg not found — cannot play local video");
  EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.playback_state; }),
            runtime::PlaybackState::Stopped);

  // With them, a flat video fails in the worker, and the status says why.
  give_tools();
  send(RC::Play{});
  EXPECT_EQ(last_error(), std::nullopt);
  ASSERT_TRUE(frames_until([&] { return last_error().has_value(); }));
  EXPECT_EQ(last_error(), "MISSING_SPHERICAL_METADATA: local video is not recognized as 360/spherical");
  EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.last_error_code; }),
            "MISSING_SPHERICAL_METADATA");
  EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.playback_state; }),
            runtime::PlaybackState::Stopped);
  EXPECT_TRUE(every_wall(frame(), kBlack));
}

TEST_F(VideoDispatch, CubeMapAndStereoFilesPlayAsTheirLeftEyePanorama) {
  give_tools();
  // An equirectangular scene: green straight ahead, magenta overhead, blue elsewhere; turned
  // into a cube map by ffmpeg and marked as one. The clips outlast the waits below, so a loaded
  // machine never sees one end before its colour is checked.
  const std::string scene =
      "color=c=blue:s=640x320:r=30:d=1,format=rgb24,geq=r='if(lt(Y,H/6),255,0)':"
      "g='if(gte(Y,H/6)*lt(abs(X-W/2),W/6),255,0)':b='if(lt(Y,H/6),255,if(lt(abs(X-W/2),W/6),0,255))',"
      "trim=end_frame=1,loop=loop=359:size=1";  // one picture drawn (geq is slow), shown for 12 s
  const fs::path eac = dir.path() / "cube.mkv";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, scene, "v360=e:eac", eac));
  if (!video_stream::testing::mark_mkv_projection(eac, 2))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  // Side by side and top and bottom: the left (top) eye green, the other eye red.
  const fs::path sbs = dir.path() / "sbs.mkv", tb = dir.path() / "tb.mkv";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, "color=c=0x00FF00:s=256x128:r=30:d=12",
                                                "pad=512:128:0:0:0xFF0000", sbs,
                                                {"-metadata:s:v", "stereo_mode=left_right"}));
  ASSERT_TRUE(video_stream::testing::mark_mkv_projection(sbs, 1));
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, "color=c=0x00FF00:s=256x128:r=30:d=12",
                                                "pad=256:256:0:0:0xFF0000", tb,
                                                {"-metadata:s:v", "stereo_mode=top_bottom"}));
  ASSERT_TRUE(video_stream::testing::mark_mkv_projection(tb, 1));
  const Rgb green{0, 255, 0}, magenta{255, 0, 255};

  send(RC::PlayLocalVideo{eac.string()});
  std::vector<std::uint8_t> px;
  ASSERT_TRUE(frames_until([&] {
    px = frame();
    return shown_mode() == renderer::RenderContentMode::Video &&
           near(centre(px, SurfaceRole::FrontWall), green);
  })) << "front";
  const auto look = [&](float pitch) {
    shared.with_write([&](runtime::SharedState& s) { s.pitch_degrees = pitch; });
  };
  look(85.0f);  // looking up (positive pitch turns the view upwards)
  const Rgb up = centre(frame(), SurfaceRole::FrontWall);
  EXPECT_TRUE(near(up, magenta)) << up.r << "," << up.g << "," << up.b;
  look(-85.0f);
  const Rgb down = centre(frame(), SurfaceRole::FrontWall);
  EXPECT_FALSE(near(down, magenta)) << down.r << "," << down.g << "," << down.b;
  look(0.0f);

  for (const auto& [file, name] : {std::pair{sbs, "side by side"}, std::pair{tb, "top and bottom"}}) {
    SCOPED_TRACE(name);
    send(RC::PlayLocalVideo{file.string()});
    // The first check passes only once the new file's frames show: the cube map's front is
    // green too, but its other walls are blue.
    EXPECT_TRUE(frames_until([&] {
      px = frame();
      return shown_mode() == renderer::RenderContentMode::Video && every_wall(px, green);
    }));
  }
}

// A seek is held to the rule of the seek route whoever asks for it (the seek keys send position
// + 10 s): past the clip's length it is refused and the clip plays on; to its very end, where no
// frame is left to decode, the clip ends there, and so does the same seek on the ended clip.
TEST_F(VideoDispatch, ASeekPastTheEndIsRefusedAndASeekToTheEndEndsTheClipWithoutError) {
  give_tools();
  const fs::path red = dir.path() / "red.mkv";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg_, "color=c=red:s=128x64:r=30:d=4", "", red));
  if (!video_stream::testing::mark_mkv_projection(red, 1))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  send(RC::LoadContent{add_video_item("red", red).id});
  send(RC::Play{});
  const auto worker = [&] {
    return shared.with_read([](const runtime::SharedState& s) { return s.video_worker; });
  };
  const auto status = [&] { return video_stream::read_video_status(*worker()); };
  ASSERT_TRUE(frames_until([&] { return worker() && status().state == video_stream::StreamState::Playing; }));
  const double duration = status().duration_secs.value_or(0.0);
  ASSERT_GT(duration, 3.0);

  {
    test::LogCapture log;
    send(RC::Seek{status().position_secs + 10.0});
    EXPECT_EQ(log.containing("out of range").size(), 1u);
  }
  EXPECT_FALSE(status().error.has_value());

  // Each seek to the end makes one pass, which ends (the log line of every ended pass).
  const auto ends_cleanly = [&](const char* when) {
    test::LogCapture log;
    send(RC::Seek{duration});
    ASSERT_TRUE(frames_until([&] {
      return !log.containing("Local stream ended").empty() &&
             status().state != video_stream::StreamState::Resolving &&
             status().state != video_stream::StreamState::Buffering &&
             status().state != video_stream::StreamState::Playing;
    })) << when;
    const auto now = status();
    EXPECT_EQ(now.state, video_stream::StreamState::Ended) << when;
    EXPECT_FALSE(now.error.has_value()) << when << ": " << now.error.value_or("");
  };
  ends_cleanly("playing");
  ends_cleanly("ended");
  test::LogCapture log;
  send(RC::Seek{status().position_secs + 10.0});
  EXPECT_EQ(log.containing("out of range").size(), 1u);
  EXPECT_EQ(status().state, video_stream::StreamState::Ended);
}

TEST_F(VideoDispatch, SeekAndRateNeedAWorkerThatIsNotIdle) {
  test::LogCapture log;
  send(RC::Seek{10.0});
  send(RC::SetRate{2.0f});
  send(RC::SetVolume{0.5f});
  EXPECT_EQ(log.find("Seek not implemented for static content (Milestone 5 — video decode required)").size(),
            1u);
  EXPECT_EQ(log.find("Rate control ignored: no active video worker").size(), 1u);
  EXPECT_FALSE(shared.with_read([](const runtime::SharedState& s) { return s.video_worker != nullptr; }));
}

}  // namespace
}  // namespace ostrel
