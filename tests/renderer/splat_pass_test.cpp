// The splat pass on the offscreen renderer: the empty mode, the draw order fixed at upload
// (farther first, ties in scene order), the camera offset, the re-order hand-over, and clearing.
#include <gtest/gtest.h>

#include <cstring>

#include "renderer/renderer.h"
#include "support/offscreen_frames.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

using gaussian_splat::SplatInstance;
using gaussian_splat::SplatScene;
using test::Rgb;

constexpr SplatInstance splat(float z, std::array<float, 3> rgb, float radius = 0.18f) {
  return {{0.0f, 0.0f, z}, radius, {rgb[0], rgb[1], rgb[2], 1.0f}};
}
constexpr std::array<float, 3> kRed{1, 0, 0};
constexpr std::array<float, 3> kGreen{0, 1, 0};

std::shared_ptr<const SplatScene> scene_of(std::vector<SplatInstance> instances) {
  auto s = std::make_shared<SplatScene>();
  s->label = "test";
  s->format = "ply";
  s->splat_count = instances.size();
  s->instances = std::move(instances);
  return s;
}

class SplatPass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), 480, 270);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }

  std::vector<std::uint8_t> draw() {
    (void)renderer->device.take_pass_journal();
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    render_gaussian_splats(*renderer, view, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    return renderer->queue.read_texture(*renderer->offscreen_target);
  }
  std::vector<std::string> passes() {
    std::vector<std::string> out;
    for (const auto& p : renderer->device.take_pass_journal()) out.push_back(p.label);
    return out;
  }
  Rgb front_centre(const std::vector<std::uint8_t>& px) {
    return test::surface_centre_colour(*renderer, px, profile::SurfaceRole::FrontWall)
        .value_or(Rgb{-1, -1, -1});
  }
  std::vector<SplatInstance> uploaded() {
    const auto bytes = renderer->queue.read_buffer(*renderer->splats.instance_buffer);
    std::vector<SplatInstance> out(bytes.size() / sizeof(SplatInstance));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(SplatInstance));
    return out;
  }

  std::optional<Renderer> renderer;
  FrameView view;  // what the frames are drawn from
};

TEST_F(SplatPass, PipelineAndPerSurfaceResourcesAreLabelled) {
  EXPECT_EQ(renderer->splats.pipeline.label(), "gaussiansplat_offscreen");
  EXPECT_EQ(renderer->splats.bind_group_layout.label(), "gaussiansplat_bgl_offscreen");
  ASSERT_EQ(renderer->splats.uniform_buffers.size(), 3u);
  EXPECT_EQ(renderer->splats.uniform_buffers[2].label(), "gaussiansplat_uniforms_2_offscreen");
  EXPECT_EQ(renderer->splats.uniform_buffers[2].size(), kSplatUniformSize);
  EXPECT_EQ(renderer->splats.bind_groups.size(), 3u);
}

TEST_F(SplatPass, EmptySceneGivesTheEmptyModeButKeepsItsDescription) {
  ASSERT_EQ(upload_splat_scene(*renderer, scene_of({splat(-2, kRed)})), RenderContentMode::GaussianSplat);
  ASSERT_TRUE(renderer->splats.instance_buffer);
  EXPECT_EQ(upload_splat_scene(*renderer, scene_of({})), RenderContentMode::None);
  EXPECT_FALSE(renderer->splats.instance_buffer);
  ASSERT_TRUE(renderer->splats.loaded());
  EXPECT_EQ(renderer->splats.loaded()->splat_count, 0u);
  EXPECT_EQ(renderer->splats.loaded()->format, "ply");
  renderer->select_content_mode(RenderContentMode::GaussianSplat);
  const auto px = draw();
  EXPECT_EQ(passes(), std::vector<std::string>{"gaussiansplat_empty"});
  EXPECT_TRUE(test::near(front_centre(px), Rgb{0, 0, 0}));
  EXPECT_EQ(px[3], 255);  // opaque black
}

TEST_F(SplatPass, FartherSplatIsDrawnFirstAndEqualDistancesKeepSceneOrder) {
  // The near red splat comes first in the scene; drawn in scene order the far green one would
  // cover it.
  upload_splat_scene(*renderer, scene_of({splat(-1, kRed), splat(-5, kGreen)}));
  auto order = uploaded();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].center[2], -5.0f);
  auto px = draw();
  EXPECT_EQ(passes(), (std::vector<std::string>{"gaussiansplat_full_clear", "gaussiansplat_surface",
                                                "gaussiansplat_surface", "gaussiansplat_surface"}));
  EXPECT_TRUE(test::near(front_centre(px), Rgb{255, 0, 0}));

  for (const auto& [first, second, expected] :
       {std::tuple{kRed, kGreen, Rgb{0, 255, 0}}, std::tuple{kGreen, kRed, Rgb{255, 0, 0}}}) {
    upload_splat_scene(*renderer, scene_of({splat(-2, first), splat(-2, second)}));
    px = draw();
    EXPECT_TRUE(test::near(front_centre(px), expected));
  }
}

TEST_F(SplatPass, CameraOffsetMovesTheViewerThroughTheScene) {
  upload_splat_scene(*renderer, scene_of({splat(-2, kRed, 0.05f)}));
  const auto from_origin = draw();
  upload_splat_scene(*renderer, scene_of({splat(-3, kRed, 0.05f)}));
  view.splat_camera = {0.0f, 0.0f, -1.0f};
  const auto from_behind = draw();
  std::size_t lit = 0;
  for (std::size_t i = 0; i < from_origin.size(); i += 4) lit += from_origin[i] > 128 ? 1 : 0;
  EXPECT_GT(lit, 10u);
  EXPECT_EQ(from_origin, from_behind);
}

TEST_F(SplatPass, ReorderIsTakenOnlyForTheShownSceneAndCamera) {
  const auto scene = scene_of({splat(-1, kRed), splat(-5, kGreen)});
  upload_splat_scene(*renderer, scene);
  const std::vector<SplatInstance> reversed{scene->instances[0], scene->instances[1]};
  EXPECT_FALSE(apply_splat_order(*renderer, scene_of(scene->instances), reversed));
  EXPECT_TRUE(apply_splat_order(*renderer, scene, reversed));
  EXPECT_EQ(uploaded()[0].center[2], -1.0f);
}

TEST_F(SplatPass, ClearingLeavesOtherModesAndNoSurfaceRecordsNothing) {
  upload_splat_scene(*renderer, scene_of({splat(-2, kRed)}));
  renderer->select_content_mode(RenderContentMode::Equirect);
  clear_splat_scene(*renderer);
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::Equirect);
  EXPECT_FALSE(renderer->splats.loaded());
  upload_splat_scene(*renderer, scene_of({splat(-2, kRed)}));
  clear_splat_scene(*renderer);
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::None);

  // No enabled surface (the slots still there): not even the clear is recorded.
  upload_splat_scene(*renderer, scene_of({splat(-2, kRed)}));
  for (auto& s : renderer->profile.surfaces) s.enabled = false;
  (void)draw();
  EXPECT_TRUE(passes().empty());
}

TEST_F(SplatPass, FrameKeyChangesWithTheSceneAndTheCameraOnly) {
  renderer->select_content_mode(RenderContentMode::None);
  FrameInputs inputs;
  const auto key = [&] { return frame_key(*renderer, inputs); };
  const auto before = key();
  EXPECT_EQ(key(), before);  // nothing changed: no new frame
  const auto scene = scene_of({splat(-1, kRed), splat(-5, kGreen)});
  upload_splat_scene(*renderer, scene);
  const auto loaded = key();
  EXPECT_NE(loaded, before);
  EXPECT_EQ(key(), loaded);
  inputs.view.splat_camera = {0, 0, -6};
  const auto moved = key();
  EXPECT_NE(moved, loaded);
  ASSERT_TRUE(apply_splat_order(*renderer, scene, scene->instances));
  EXPECT_NE(key(), moved);  // the re-ordered buffer is drawn
  const auto reordered = key();
  clear_splat_scene(*renderer);
  EXPECT_NE(key(), reordered);
}

}  // namespace
}  // namespace ostrel::renderer
