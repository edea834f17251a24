// The video pass on the offscreen renderer, with the frames sampled by the sphere shader and
// remapped on the CPU alike: NV12 frames made here land on the walls as the still picture of
// the same colours does, an EAC frame puts its front face ahead and its up face overhead, a
// side-by-side frame shows the left eye, and bad frames change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "renderer/renderer.h"
#include "support/log_capture.h"
#include "support/offscreen_frames.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

using profile::SurfaceRole;
using test::near;
using test::Rgb;

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;

// An RGB picture as TV-range Rec. 709 NV12 (chroma averaged over each 2 x 2 block).
std::vector<std::uint8_t> to_nv12(std::uint32_t w, std::uint32_t h,
                                  const std::function<Rgb(std::uint32_t, std::uint32_t)>& at) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  auto y_of = [](Rgb c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t{y} * w + x] =
          static_cast<std::uint8_t>(std::lround(16.0 + 219.0 * y_of(at(x, y)) / 255.0));
  std::uint8_t* uv = out.data() + std::size_t{w} * h;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      double cb = 0, cr = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const Rgb c = at(2 * x + dx, 2 * y + dy);
          const double l = y_of(c);
          cb += (c.b - l) / 1.8556 / 4.0;
          cr += (c.r - l) / 1.5748 / 4.0;
        }
      uv[(std::size_t{y} * (w / 2) + x) * 2] =
          static_cast<std::uint8_t>(std::lround(128.0 + 224.0 * cb / 255.0));
      uv[(std::size_t{y} * (w / 2) + x) * 2 + 1] =
          static_cast<std::uint8_t>(std::lround(128.0 + 224.0 * cr / 255.0));
    }
  return out;
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kCyan{0, 255, 255},
    kMagenta{255, 0, 255}, kWhite{255, 255, 255};

class VideoDisplay : public ::testing::TestWithParam<VideoSampling> {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), kWidth, kHeight);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
    renderer->video.set_sampling(GetParam());
  }
  void upload(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& nv12,
              std::uint32_t projection = 0, std::uint32_t stereo = 0) {
    upload_video_frame(*renderer, w, h, nv12, 0.0f, projection, stereo);
  }
  std::vector<std::uint8_t> draw() {
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    FrameInputs inputs;
    inputs.view = view;
    compose_frame(*renderer, inputs, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    return renderer->queue.read_texture(*renderer->offscreen_target);
  }
  Rgb centre(const std::vector<std::uint8_t>& px, SurfaceRole role) const {
    const auto c = test::surface_centre_colour(*renderer, px, role);
    if (!c) ADD_FAILURE() << "no surface of that role";
    return c.value_or(Rgb{});
  }
  std::optional<Renderer> renderer;
  FrameView view;  // what the frames are drawn from
};

TEST_P(VideoDisplay, SolidFrameFillsTheCentreOfEveryWall) {
  upload(64, 32, to_nv12(64, 32, [](auto, auto) { return kRed; }));
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::Video);
  if (GetParam() == VideoSampling::SphereShader) {
    EXPECT_EQ(renderer->video.bind_groups.size(), renderer->enabled_surfaces().size());
  }
  const auto px = draw();
  for (const auto* s : renderer->enabled_surfaces()) {
    SCOPED_TRACE(profile::surface_role_display_text(s->role));
    const Rgb c = centre(px, s->role);
    EXPECT_TRUE(near(c, kRed)) << c.r << "," << c.g << "," << c.b;
  }
}

TEST_P(VideoDisplay, QuartersMatchTheStillPictureOfTheSameColours) {
  constexpr std::uint32_t w = 64, h = 32;
  const std::array<Rgb, 4> bands{kBlue, kRed, kGreen, kYellow};
  // An eighth to the side, so that each wall's centre lies inside a band.
  const auto rgba = test::banded_panorama(w, h, bands, w / 8);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
    return Rgb{p[0], p[1], p[2]};
  };
  ASSERT_TRUE(load_equirect_image(*renderer, w, h, rgba).has_value());
  const auto still = test::draw_equirect_frame(*renderer);
  upload(w, h, to_nv12(w, h, at));
  const auto video = draw();
  for (const auto* s : renderer->enabled_surfaces()) {
    SCOPED_TRACE(profile::surface_role_display_text(s->role));
    const Rgb a = centre(still, s->role), b = centre(video, s->role);
    EXPECT_TRUE(near(a, b)) << a.r << "," << a.g << "," << a.b << " vs " << b.r << "," << b.g << "," << b.b;
  }
  // Mid tones come out as the still picture shows them too.
  upload(w, h, to_nv12(w, h, [](auto, auto) { return Rgb{128, 128, 128}; }));
  const Rgb grey = centre(draw(), SurfaceRole::FrontWall);
  EXPECT_TRUE(near(grey, Rgb{128, 128, 128})) << grey.r;
}

TEST_P(VideoDisplay, FramesWithoutAVideoFrameAreBlackAndWarnOncePerRun) {
  test::LogCapture log;
  const auto warnings = [&] {
    return log.find("render_video: no video bind groups — skipping", log::Level::Warn);
  };
  renderer->select_content_mode(RenderContentMode::Video);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), Rgb{0, 0, 0}));
  EXPECT_EQ(warnings().size(), 1u);

  // A frame ends the run; once the frames are gone again a new run is warned about once more.
  upload(64, 32, to_nv12(64, 32, [](auto, auto) { return kRed; }));
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kRed));
  renderer->video.unbind();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), Rgb{0, 0, 0}));
  EXPECT_EQ(warnings().size(), 2u);

  // Clearing the video frames leaves video mode, so that nothing more is drawn of them.
  upload(64, 32, to_nv12(64, 32, [](auto, auto) { return kRed; }));
  clear_video_frames(*renderer);
  EXPECT_FALSE(renderer->video.has_frames());
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::None);
}

TEST_P(VideoDisplay, CubeMapFrontFaceAheadUpFaceOverhead) {
  // 3 x 2 faces of 32 pixels: left front right / down back up.
  constexpr std::uint32_t face = 32, w = 3 * face, h = 2 * face;
  const Rgb faces[2][3] = {{kRed, kGreen, kBlue}, {kYellow, kCyan, kMagenta}};
  const auto nv12 =
      to_nv12(w, h, [&](std::uint32_t x, std::uint32_t y) { return faces[y / face][x / face]; });
  upload(w, h, nv12, 1, 0);
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kGreen));

  // Which pitch looks up: the one that shows a still picture's top rows ahead.
  const auto sky = test::banded_panorama(64, 32, {kWhite, kWhite, kWhite, kWhite}, 0);
  std::vector<std::uint8_t> half = sky;
  for (std::size_t i = half.size() / 2; i < half.size(); i += 4) half[i] = half[i + 1] = half[i + 2] = 0;
  ASSERT_TRUE(load_equirect_image(*renderer, 64, 32, half).has_value());
  float up = 80.0f;
  view.pitch_degrees = up;
  if (!near(centre(test::draw_equirect_frame(*renderer, view), SurfaceRole::FrontWall), kWhite)) up = -80.0f;
  view.pitch_degrees = up;
  EXPECT_TRUE(near(centre(test::draw_equirect_frame(*renderer, view), SurfaceRole::FrontWall), kWhite));
  upload(w, h, nv12, 1, 0);
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kMagenta));
}

TEST_P(VideoDisplay, SideBySideShowsOnlyTheLeftEye) {
  constexpr std::uint32_t w = 128, h = 32;
  // The left eye is green, the right eye red.
  upload(w, h, to_nv12(w, h, [](std::uint32_t x, auto) { return x < w / 2 ? kGreen : kRed; }), 0, 1);
  const auto px = draw();
  for (const auto* s : renderer->enabled_surfaces()) {
    SCOPED_TRACE(profile::surface_role_display_text(s->role));
    EXPECT_TRUE(near(centre(px, s->role), kGreen));
  }
}

TEST_P(VideoDisplay, BadFramesAreIgnoredAndTexturesLiveUntilTheSizeChanges) {
  const bool shader = GetParam() == VideoSampling::SphereShader;
  // What holds the frame: the luma plane, or the first wall's picture and its table.
  const auto frame_name = [&]() -> std::uintptr_t {
    if (shader) return renderer->video.textures ? renderer->video.textures->y.gl_name() : 0;
    const auto& walls = renderer->video.remap_state().walls;
    return walls.empty() ? 0
                         : reinterpret_cast<std::uintptr_t>(walls.front().rgba.data()) ^
                               reinterpret_cast<std::uintptr_t>(walls.front().table.coords.data());
  };
  const auto red = to_nv12(64, 32, [](auto, auto) { return kRed; });
  upload(64, 32, red);
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kRed));
  const auto name = frame_name();
  ASSERT_NE(name, std::uintptr_t{0});

  // Odd, zero and short frames change nothing.
  upload(64, 31, red);
  upload(0, 32, red);
  upload(63, 32, red);
  upload(64, 32, std::vector<std::uint8_t>(red.begin(), red.end() - 1));
  upload(1u << 20, 32, red);
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kRed));
  EXPECT_EQ(frame_name(), name);

  // The same size writes into the same textures; another size makes new planes (the walls'
  // pictures keep the size of the walls).
  const auto group = shader ? renderer->video.bind_groups.front() : gpu::BindGroup{};
  upload(64, 32, to_nv12(64, 32, [](auto, auto) { return kBlue; }));
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kBlue));
  EXPECT_EQ(frame_name(), name);
  if (shader) {
    EXPECT_TRUE(renderer->video.bind_groups.front() == group);
  }
  upload(32, 16, to_nv12(32, 16, [](auto, auto) { return kGreen; }));
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kGreen));
  if (shader) {
    EXPECT_EQ(renderer->video.textures->y.size(), (gpu::Extent2d{32, 16}));
    EXPECT_EQ(renderer->video.textures->uv.size(), (gpu::Extent2d{16, 8}));
  } else {
    EXPECT_EQ(renderer->video.remap_state().frame.width(), 32u);
  }

  // Once the content is cleared, nothing of the frame is kept; the next frame recreates
  // everything.
  clear_content(*renderer);
  EXPECT_FALSE(renderer->video.has_frames());
  EXPECT_FALSE(renderer->video.textures.has_value());
  EXPECT_TRUE(renderer->video.remap_state().walls.empty());
  upload(32, 16, to_nv12(32, 16, [](auto, auto) { return kGreen; }));
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::Video);
  EXPECT_EQ(renderer->video.bind_groups.empty(), !shader);
  EXPECT_TRUE(near(centre(draw(), SurfaceRole::FrontWall), kGreen));
}

INSTANTIATE_TEST_SUITE_P(Samplings, VideoDisplay,
                         ::testing::Values(VideoSampling::SphereShader, VideoSampling::CpuRemap),
                         [](const auto& info) {
                           return info.param == VideoSampling::SphereShader ? "SphereShader" : "CpuRemap";
                         });

}  // namespace
}  // namespace ostrel::renderer
