// The offscreen renderer on Mesa: construction, the test pattern's pixels for the default
// three-wall room, yaw, what a frame's inputs name, failing projections, and the profile
// update's reuse and rebuild rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "renderer/renderer.h"
#include "support/offscreen_frames.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

using test::Rgb;

constexpr std::uint32_t kFrameWidth = 960;
constexpr std::uint32_t kFrameHeight = 540;

class OffscreenRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), kFrameWidth, kFrameHeight);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }

  std::vector<std::uint8_t> draw_test_pattern() {
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    renderer->test_pattern.draw(renderer->pass_frame(view), encoder, renderer->offscreen_target_view());
    renderer->queue.submit(std::move(encoder));
    return renderer->queue.read_texture(*renderer->offscreen_target);
  }

  static Rgb at(const std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * kFrameWidth + x) * 4;
    return {px[i], px[i + 1], px[i + 2]};
  }
  static bool yellow(Rgb c) { return c.r > 200 && c.g > 200 && c.b < 80; }

  // The centre column of the yellow band in row y between columns x0 and x1.
  static double yellow_centre(const std::vector<std::uint8_t>& px, std::uint32_t y, std::uint32_t x0,
                              std::uint32_t x1) {
    double sum = 0;
    int count = 0;
    for (std::uint32_t x = x0; x < x1; ++x)
      if (yellow(at(px, x, y))) {
        sum += x + 0.5;
        ++count;
      }
    return count == 0 ? -1.0 : sum / count;
  }

  profile::RoomProfile room_with_enabled(std::size_t count) {
    auto p = wizard::three_wall_room_profile();
    for (std::size_t i = 0; i < p.surfaces.size(); ++i) p.surfaces[i].enabled = i < count;
    return p;
  }

  std::optional<Renderer> renderer;
  FrameView view;  // what the frames are drawn from
};

TEST_F(OffscreenRenderer, ConstructionMakesLabelledPerSurfaceResources) {
  auto& r = *renderer;
  EXPECT_EQ(r.content_mode(), RenderContentMode::TestPattern);
  EXPECT_EQ(r.label_suffix(), "_offscreen");
  EXPECT_EQ(r.test_pattern.pipeline.label(), "test_pattern_offscreen");
  EXPECT_EQ(r.panorama.pipeline.label(), "sphere_equirect_offscreen");
  EXPECT_EQ(r.video.pipeline.label(), "sphere_video_offscreen");
  ASSERT_EQ(r.test_pattern.uniform_buffers.size(), 3u);
  ASSERT_EQ(r.test_pattern.bind_groups.size(), 3u);
  ASSERT_EQ(r.test_pattern.vertex_buffers.size(), 3u);
  EXPECT_EQ(r.panorama.uniform_buffers.size(), 3u);
  EXPECT_EQ(r.panorama.overlay_uniform_buffers.size(), 3u);
  EXPECT_EQ(r.video.uniform_buffers.size(), 3u);
  EXPECT_TRUE(r.panorama.bind_groups.empty());
  EXPECT_TRUE(r.video.bind_groups.empty());
  EXPECT_EQ(r.test_pattern.uniform_buffers[1].size(), sizeof(TestPatternUniforms));
  EXPECT_EQ(r.panorama.uniform_buffers[0].size(), sizeof(SphereUniforms));
  EXPECT_EQ(gpu::gl_buffer_label(r.test_pattern.uniform_buffers[2]), "tp_uniforms_2_offscreen");
  EXPECT_EQ(gpu::gl_buffer_label(r.video.uniform_buffers[0]), "sphere_video_uniforms_0_offscreen");
  EXPECT_EQ(r.test_pattern.vertex_buffers[1].label(), "tp_vb_FrontWall_offscreen");
  EXPECT_EQ(r.test_pattern.vertex_buffers[1].size(), 120u);
  EXPECT_EQ(r.panorama.mesh.vertex_buffer.size(), 2145u * 20u);
  EXPECT_EQ(r.panorama.mesh.index_count, 12288u);
  EXPECT_EQ(r.panorama.light_params, kDefaultLightParams);
  EXPECT_EQ(r.view(), FrameView{});
  EXPECT_EQ(r.view().content_zoom, 1.0f);
  EXPECT_EQ(r.walk_camera(), (Vec3{0.0f, 1.6f, 0.0f}));
}

TEST_F(OffscreenRenderer, TestPatternShowsRoleTintsAndTheYellowLinesOnTheFrontWall) {
  const auto px = draw_test_pattern();
  const auto journal = renderer->device.take_pass_journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().label, "tp_all");
  EXPECT_EQ(journal.back().draws, 3u);

  // The middle of a grid cell on each wall (room point with its two free coordinates at 0.1 m).
  // Left wall: z from +1 (left edge) to -1; front: x from -1 to 1; right: z from -1 to +1.
  // The wall's base colour is tint x 0.3 + 0.05, sRGB-encoded: 0.35 -> 160, 0.11 -> 93.
  const Rgb left = at(px, 144, 225);
  const Rgb front = at(px, 320 + 176, 225);
  const Rgb right = at(px, 640 + 176, 225);
  auto near = [](Rgb c, Rgb want) {
    return std::abs(c.r - want.r) <= 3 && std::abs(c.g - want.g) <= 3 && std::abs(c.b - want.b) <= 3;
  };
  EXPECT_TRUE(near(left, {160, 93, 93})) << left.r << "," << left.g << "," << left.b;
  EXPECT_TRUE(near(front, {93, 160, 93})) << front.r << "," << front.g << "," << front.b;
  EXPECT_TRUE(near(right, {93, 93, 160})) << right.r << "," << right.g << "," << right.b;

  // Eye level (y = 0) lies half-way down the walls (they span -0.6 .. 0.6 m): row 270. The
  // centre plane x = 0 cuts the front wall in the middle of its third: column 480.
  EXPECT_NEAR(yellow_centre(px, 100, 320, 640), 480.0, 1.0);
  EXPECT_TRUE(yellow(at(px, 400, 270)));
  EXPECT_TRUE(yellow(at(px, 100, 270)));  // eye level runs on across the side walls
  EXPECT_FALSE(yellow(at(px, 400, 250)));
  // A whole-metre plane (z = 0) cuts the left wall in its middle as a white line.
  const Rgb major = at(px, 160, 100);
  EXPECT_GT(major.r, 240);
  EXPECT_GT(major.g, 240);
  EXPECT_GT(major.b, 240);
}

TEST_F(OffscreenRenderer, YawMovesTheCentreLineByTheExpectedPixels) {
  view.yaw_degrees = 10.0f;
  const auto px = draw_test_pattern();
  // At heading h the plane x = 0 meets the front wall (1 m away, 2 m wide over 320 pixels)
  // tan(h) metres right of its middle.
  const double expected = 480.0 + std::tan(10.0 * 3.14159265358979 / 180.0) / 2.0 * 320.0;
  EXPECT_NEAR(yellow_centre(px, 100, 320, 640), expected, 1.0);
  // The content offset and the profile's forward direction add to the same heading.
  view.yaw_degrees = 4.0f;
  view.content_yaw_offset_degrees = 3.0f;
  renderer->profile.forward_direction = 3.0f;
  EXPECT_NEAR(yellow_centre(draw_test_pattern(), 100, 320, 640), expected, 1.0);
}

// The loop names in each frame's inputs what the walls show; the renderer's loaded content only
// stands in for inputs that name nothing.
TEST_F(OffscreenRenderer, AFrameDrawsTheModeTheCameraAndTheTurnItsInputsName) {
  Renderer& r = *renderer;
  const auto front_has_yellow = [&](const FrameInputs& in) {
    render_offscreen_frame(r, in);
    return yellow_centre(r.queue.read_texture(*r.offscreen_target), 100, 320, 640) >= 0.0;
  };
  struct Case {
    std::optional<RenderContentMode> mode;
    RenderContentMode drawn;
  };
  for (const Case c : {Case{std::nullopt, RenderContentMode::TestPattern},
                       Case{RenderContentMode::None, RenderContentMode::None},
                       Case{RenderContentMode::TestPattern, RenderContentMode::TestPattern}}) {
    FrameInputs in;
    in.content_mode = c.mode;
    EXPECT_EQ(front_has_yellow(in), c.drawn == RenderContentMode::TestPattern);
    EXPECT_EQ(r.frame_content_mode(), c.drawn);
    EXPECT_EQ(r.content_mode(), RenderContentMode::TestPattern);  // what is loaded stays
  }

  // Each of them changes the frame's key, so that a change of what is shown is drawn.
  FrameInputs in;
  const FrameKey plain = frame_key(r, in);
  in.content_mode = RenderContentMode::None;
  EXPECT_NE(frame_key(r, in), plain);
  in = {};
  in.view.content_yaw_offset_degrees = 30.0f;
  EXPECT_NE(frame_key(r, in), plain);
  EXPECT_FLOAT_EQ(r.view_state(in.view).content_yaw_offset_deg, 30.0f);
  in.view.content_yaw_offset_degrees = std::nanf("");
  EXPECT_EQ(r.view_state(in.view).content_yaw_offset_deg, 0.0f);  // not finite: no turn

  // The walk camera of a frame is the renderer's from then on.
  in = {};
  in.walk_camera = Vec3{1.0f, 1.7f, -2.0f};
  render_offscreen_frame(r, in);
  EXPECT_EQ(r.walk_camera(), (Vec3{1.0f, 1.7f, -2.0f}));
  render_offscreen_frame(r, FrameInputs{});
  EXPECT_EQ(r.walk_camera(), (Vec3{1.0f, 1.7f, -2.0f}));
}

TEST_F(OffscreenRenderer, EyeLevelOffsetMovesTheWallsDown) {
  view.eye_level_offset_m = 0.12f;  // the eye line moves up by 0.12 / 1.2 of 540 rows
  const auto px = draw_test_pattern();
  const std::uint32_t row = 270 - 54;
  EXPECT_TRUE(yellow(at(px, 400, row)));
  EXPECT_FALSE(yellow(at(px, 400, 270)));
}

TEST_F(OffscreenRenderer, SurfacesWithoutProjectionAreSkippedAndNoPassWhenNoneDraws) {
  auto p = wizard::three_wall_room_profile();
  p.surfaces[0].corners = {{{-1, 0.6f, -1}, {-1, 0.6f, 1}, {-1, -0.6f, 1}, {-1, -0.6f, -1}}};  // faces away
  renderer->update_profile(p);
  renderer->device.take_pass_journal();
  const auto px = draw_test_pattern();
  const auto journal = renderer->device.take_pass_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].draws, 2u);
  EXPECT_EQ(at(px, 144, 225).r, 0);  // cleared black where the left wall would be

  auto all_fail = wizard::three_wall_room_profile();
  all_fail.near_plane = 5.0f;  // beyond every wall
  renderer->update_profile(all_fail);
  draw_test_pattern();
  EXPECT_TRUE(renderer->device.take_pass_journal().empty());
}

TEST_F(OffscreenRenderer, SameEnabledCountKeepsBuffersAndNewCornersTakeEffect) {
  const auto uniforms = renderer->test_pattern.uniform_buffers;
  const auto groups = renderer->test_pattern.bind_groups;
  const auto spheres = renderer->panorama.uniform_buffers;
  const auto quads = renderer->test_pattern.vertex_buffers;
  auto p = wizard::three_wall_room_profile();
  p.name = "moved";
  for (auto& c : p.surfaces[1].corners) c[2] = -1.5f;
  renderer->update_profile(p);
  EXPECT_EQ(renderer->test_pattern.uniform_buffers, uniforms);
  EXPECT_EQ(renderer->test_pattern.bind_groups, groups);
  EXPECT_EQ(renderer->panorama.uniform_buffers, spheres);
  ASSERT_EQ(renderer->test_pattern.vertex_buffers.size(), 3u);
  EXPECT_NE(renderer->test_pattern.vertex_buffers[1], quads[1]);
  EXPECT_EQ(renderer->profile.name, "moved");
  const auto bytes = renderer->queue.read_buffer(renderer->test_pattern.vertex_buffers[1]);
  float first[5];
  std::memcpy(first, bytes.data(), sizeof(first));
  EXPECT_EQ(first[2], -1.5f);
}

TEST_F(OffscreenRenderer, ChangingTheEnabledCountRebuildsEveryList) {
  renderer->update_profile(room_with_enabled(2));
  ASSERT_EQ(renderer->test_pattern.uniform_buffers.size(), 2u);
  const auto two = renderer->test_pattern.uniform_buffers;
  renderer->update_profile(room_with_enabled(3));
  ASSERT_EQ(renderer->test_pattern.uniform_buffers.size(), 3u);
  EXPECT_EQ(renderer->test_pattern.bind_groups.size(), 3u);
  EXPECT_EQ(renderer->test_pattern.vertex_buffers.size(), 3u);
  EXPECT_EQ(renderer->panorama.uniform_buffers.size(), 3u);
  EXPECT_EQ(renderer->panorama.overlay_uniform_buffers.size(), 3u);
  EXPECT_EQ(renderer->video.uniform_buffers.size(), 3u);
  EXPECT_NE(renderer->test_pattern.uniform_buffers[0], two[0]);
  EXPECT_TRUE(renderer->panorama.bind_groups.empty());  // no image loaded
  EXPECT_TRUE(renderer->panorama.overlay_bind_groups.empty());
  EXPECT_EQ(renderer->test_pattern.bind_groups[2].label(), "tp_bg_offscreen");
  // And it draws all three again.
  renderer->device.take_pass_journal();
  draw_test_pattern();
  EXPECT_EQ(renderer->device.take_pass_journal().back().draws, 3u);

  renderer->update_profile(room_with_enabled(0));
  EXPECT_TRUE(renderer->test_pattern.uniform_buffers.empty());
  EXPECT_TRUE(renderer->test_pattern.vertex_buffers.empty());
  EXPECT_TRUE(renderer->video.uniform_buffers.empty());
}

TEST_F(OffscreenRenderer, RebuildKeepsLoadedImageAndVideoBound) {
  auto& r = *renderer;
  r.update_profile(room_with_enabled(2));
  auto texture = [&](const char* label, gpu::TextureFormat format, gpu::Extent2d size) {
    return r.device.create_texture(
        {label, size, 1, 1, format, gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst});
  };
  auto image = texture("equirect", gpu::TextureFormat::Rgba8UnormSrgb, {64, 32});
  r.panorama.textures = EquirectTextures{image, gpu::TextureView(image), std::nullopt, std::nullopt};
  r.panorama.sampler = r.device.create_sampler({.label = "equirect_sampler"});
  r.video.set_frame_textures(r.device,
                             VideoTextures{texture("video_y", gpu::TextureFormat::R8Unorm, {64, 32}),
                                           texture("video_uv", gpu::TextureFormat::Rg8Unorm, {32, 16})});
  r.video.params = {0.25f, 1, 2};
  r.select_content_mode(RenderContentMode::Video);
  r.update_profile(room_with_enabled(3));
  ASSERT_EQ(r.panorama.bind_groups.size(), 3u);
  ASSERT_EQ(r.panorama.overlay_bind_groups.size(), 3u);
  EXPECT_EQ(r.panorama.bind_groups[0].label(), "sphere_content_bg_offscreen");
  EXPECT_EQ(r.panorama.overlay_bind_groups[2].label(), "sphere_overlay_bg_offscreen");
  ASSERT_EQ(r.video.bind_groups.size(), 3u);
  EXPECT_EQ(r.content_mode(), RenderContentMode::Video);

  // A video frame draws every surface with the projection parameters and the zoom it is told.
  r.device.take_pass_journal();
  auto encoder = r.device.create_command_encoder("frame_enc");
  FrameInputs inputs;
  inputs.view.content_zoom = 1.5f;
  compose_frame(r, inputs, r.offscreen_target_view(), encoder);
  r.queue.submit(std::move(encoder));
  const auto journal = r.device.take_pass_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].label, "sphere_video_all");
  EXPECT_EQ(journal[0].draws, 3u);
  for (const auto& buffer : r.video.uniform_buffers) {
    const auto bytes = r.queue.read_buffer(buffer);
    ASSERT_EQ(bytes.size(), sizeof(VideoUniforms));
    VideoUniforms block;
    std::memcpy(&block, bytes.data(), sizeof(block));
    EXPECT_EQ(block.uv_u_offset, 0.25f);
    EXPECT_EQ(block.projection_type, 1u);
    EXPECT_EQ(block.stereo_mode, 2u);
    EXPECT_EQ(block.content_zoom, 1.5f);
  }
}

}  // namespace
}  // namespace ostrel::renderer
