// Models written by other tools, drawn by the object pass: a cube of six materials that differ
// only by colour (made with Blender, tests/data/six_material_cube.glb) and a textured box from
// Debian's assimp test models; neither file carries tangents. Each face must show one flat
// colour, the one its material gives it, and a colour the user sets tints the whole object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "model_asset/model_asset.h"
#include "model_asset/model_import.h"
#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

namespace ma = model_asset;
namespace fs = std::filesystem;
using profile::SurfaceRole;

struct Mean {
  double r = 0, g = 0, b = 0;
  int spread = 0;  // the largest difference of one channel between two sampled pixels
};

class OutsideModels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), 960, 540);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }
  std::shared_ptr<const ma::ImportedModel> import(const fs::path& file) {
    auto imported = ma::import_gltf_model(file, std::nullopt);
    if (!imported) ADD_FAILURE() << imported.error().text();
    return imported ? std::make_shared<const ma::ImportedModel>(std::move(imported->model)) : nullptr;
  }
  const profile::Surface& front() const {
    for (const auto* s : renderer->enabled_surfaces())
      if (s->role == SurfaceRole::FrontWall) return *s;
    throw std::runtime_error("no front wall");
  }
  // The room point 2 m from the eye through the middle of the front wall.
  ma::Vec3 in_front() const {
    ma::Vec3 c{0, 0, 0};
    for (const auto& p : front().corners)
      for (int i = 0; i < 3; ++i) c[i] += p[i] / 4.0f;
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const Vec3 eye = object_camera_position(*renderer);
    return {eye[0] + c[0] / len * 2.0f, eye[1] + c[1] / len * 2.0f, eye[2] + c[2] / len * 2.0f};
  }
  // The object `model` at `rotation` (yaw, pitch, roll), scale 1, in `color` (none: the colour
  // an import gets, its fallback material's factor); the mean and spread of the pixels within
  // the middle third of the face turned towards the viewer.
  Mean face(const std::shared_ptr<const ma::ImportedModel>& model, ma::Vec3 rotation,
            std::optional<ma::Rgba> color = std::nullopt) {
    const ma::Vec3 p = in_front();
    ma::SceneObject o;
    o.id = Uuid::new_v4();
    o.transform = {p, rotation, 1.0f};
    o.color = color.value_or(model->material.base_color_factor);
    o.model = model;
    sync_object_meshes(*renderer, {o});
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    compose_frame(*renderer, FrameInputs{}, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    const auto px = renderer->queue.read_texture(*renderer->offscreen_target);
    const auto vp = surface_view_projection(renderer->view_state(), front());
    const auto rect = surface_viewport_px(*renderer, front());
    Mean m;
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0}, n = 0;
    for (float dy = -1.0f / 6; dy <= 1.0f / 6 + 1e-4f; dy += 1.0f / 18)
      for (float dx = -1.0f / 6; dx <= 1.0f / 6 + 1e-4f; dx += 1.0f / 18) {
        // The face towards the viewer lies half the cube's edge nearer than its centre.
        const Vec3 eye = object_camera_position(*renderer);
        const ma::Vec3 q{p[0] + dx - eye[0], p[1] + dy - eye[1], p[2] + 0.5f - eye[2]};
        const auto c = mat4_transform(*vp, {q[0], q[1], q[2], 1});
        const int x = static_cast<int>(rect[0] + (c[0] / c[3] + 1) * 0.5f * rect[2]);
        const int y = static_cast<int>(rect[1] + (1 - (c[1] / c[3] + 1) * 0.5f) * rect[3]);
        const std::size_t i = (static_cast<std::size_t>(y) * renderer->target_size().width + x) * 4;
        const int ch[3] = {px[i], px[i + 1], px[i + 2]};
        m.r += ch[0];
        m.g += ch[1];
        m.b += ch[2];
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], ch[k]);
          hi[k] = std::max(hi[k], ch[k]);
        }
        ++n;
      }
    m.r /= n;
    m.g /= n;
    m.b /= n;
    for (int k = 0; k < 3; ++k) m.spread = std::max(m.spread, hi[k] - lo[k]);
    return m;
  }

  std::optional<Renderer> renderer;
};

const fs::path kSixMaterialCube = fs::path(OSTREL_SOURCE_DIR) / "tests/data/six_material_cube.glb";
const fs::path kTexturedBox = "/usr/share/assimp/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";

// Whether the mean colour has its strong channels where the factor has them.
void expect_hue(const Mean& m, ma::Rgba factor) {
  const double ch[3] = {m.r, m.g, m.b};
  for (int on = 0; on < 3; ++on) {
    for (int off = 0; off < 3; ++off) {
      if (factor[on] > 0.5f && factor[off] < 0.5f) {
        EXPECT_GT(ch[on], ch[off] + 40)
            << "channel " << on << " against " << off << " of (" << m.r << ", " << m.g << ", " << m.b << ")";
      }
    }
  }
}

TEST_F(OutsideModels, EachFaceOfASixMaterialCubeShowsItsOwnFlatColour) {
  const auto cube = import(kSixMaterialCube);
  ASSERT_TRUE(cube);
  ASSERT_EQ(cube->material_ranges.size(), 6u);
  ASSERT_TRUE(std::all_of(cube->tangents.begin(), cube->tangents.end(), [](const std::array<float, 4>& t) {
    return t == std::array<float, 4>{1, 0, 0, 1};
  }));
  struct Case {
    const char* face;
    ma::Vec3 rotation;
    ma::Rgba factor;
  };
  // A turn brings a face to the viewer: yaw 90 turns -x towards +z, pitch 90 turns +y towards it.
  const Case cases[] = {{"+z", {0, 0, 0}, {1, 0, 1, 1}},   {"-x", {90, 0, 0}, {0, 1, 0, 1}},
                        {"+x", {270, 0, 0}, {1, 0, 0, 1}}, {"+y", {0, 90, 0}, {0, 0, 1, 1}},
                        {"-y", {0, 270, 0}, {1, 1, 0, 1}}, {"-z", {180, 0, 0}, {0, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    const Mean m = face(cube, c.rotation);
    EXPECT_LE(m.spread, 3);
    expect_hue(m, c.factor);
  }
}

TEST_F(OutsideModels, AColourTheUserSetsTintsEveryMaterialAlike) {
  const auto cube = import(kSixMaterialCube);
  ASSERT_TRUE(cube);
  // The fallback factor is the first material's red (1, 0, 0). A grey of one half darkens the
  // red face and the green one alike, each keeping its own hue.
  const ma::Rgba grey{0.5f, 0.5f, 0.5f, 1.0f};
  for (const auto& [yaw, factor] : {std::pair{270.0f, ma::Rgba{1, 0, 0, 1}}, {90.0f, ma::Rgba{0, 1, 0, 1}}}) {
    SCOPED_TRACE(yaw);
    const Mean own = face(cube, {yaw, 0, 0});
    const Mean tinted = face(cube, {yaw, 0, 0}, grey);
    expect_hue(tinted, factor);
    const double own_strong = factor[0] > 0.5f ? own.r : own.g;
    const double tinted_strong = factor[0] > 0.5f ? tinted.r : tinted.g;
    EXPECT_LT(tinted_strong, own_strong * 0.8);
    EXPECT_GT(tinted_strong, own_strong * 0.3);
  }
}

TEST_F(OutsideModels, TheFacesOfATexturedBoxWithoutTangentsShowTheTextureNotNoise) {
  if (!fs::exists(kTexturedBox))
    GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  const auto box = import(kTexturedBox);
  ASSERT_TRUE(box);
  // Every face holds the same picture under the same light once turned to the viewer: the faces
  // along x (where the stand-in tangent runs along the normal) match the one along z, in their
  // mean colour and in the contrast of the picture.
  const Mean z = face(box, {0, 0, 0});
  for (const float yaw : {90.0f, 270.0f}) {
    SCOPED_TRACE(yaw);
    const Mean x = face(box, {yaw, 0, 0});
    EXPECT_NEAR(x.r, z.r, 3);
    EXPECT_NEAR(x.g, z.g, 3);
    EXPECT_NEAR(x.b, z.b, 3);
    EXPECT_NEAR(x.spread, z.spread, 6);
  }
}

}  // namespace
}  // namespace ostrel::renderer
