// The object pass on the offscreen renderer: the resources, the background under objects, depth
// among objects in either list order, the rotation order, the shared mesh cache and its
// eviction, a model that cannot be drawn from its own mesh, material textures that do not fit,
// the mask cutoff, the materials of a model of many ranges, a surface without projection, the
// frame key, and the bounds rule that keeps an object out of the surfaces that cannot see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "renderer/renderer.h"
#include "support/log_capture.h"
#include "support/offscreen_frames.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

namespace ma = model_asset;
using test::Rgb;

struct ObjPx {
  int x = 0, y = 0;
};
struct ObjRgba8 {
  int r = 0, g = 0, b = 0, a = 0;
};

// A flat quad facing +z (towards a viewer on the -z side looking at it), 1 x 1 on its origin.
std::shared_ptr<ma::ImportedModel> quad_model() {
  auto m = std::make_shared<ma::ImportedModel>();
  m->positions = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
  m->normals.assign(4, {0, 0, 1});
  m->uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  m->tangents.assign(4, {1, 0, 0, 1});
  m->indices = {0, 1, 2, 0, 2, 3};
  return m;
}

// A slab 1 m long along x, 0.1 m thick in y and z.
std::shared_ptr<ma::ImportedModel> bar_model() {
  auto m = std::make_shared<ma::ImportedModel>();
  for (int i = 0; i < 8; ++i) {
    const float x = (i & 1) ? 0.5f : -0.5f;
    const float y = (i & 2) ? 0.05f : -0.05f;
    const float z = (i & 4) ? 0.05f : -0.05f;
    m->positions.push_back({x, y, z});
    m->normals.push_back({0, 0, 1});
  }
  m->indices = {0, 1, 3, 0, 3, 2, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 3, 7, 1, 7, 5};
  return m;
}

ma::SceneObject object_at(ma::Vec3 position, float scale, ma::Rgba color,
                          std::shared_ptr<const ma::ImportedModel> model = nullptr,
                          ma::Vec3 rotation = {0, 0, 0}) {
  ma::SceneObject o;
  o.id = Uuid::new_v4();
  o.transform = {position, rotation, scale};
  o.color = color;
  o.model = std::move(model);
  return o;
}

class ObjectPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), 960, 540);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }

  const profile::Surface& surface(profile::SurfaceRole role) const {
    for (const auto* s : renderer->enabled_surfaces())
      if (s->role == role) return *s;
    throw std::runtime_error("no such surface");
  }
  // The room point `distance` metres from the eye through the middle of a surface.
  ma::Vec3 through_centre(profile::SurfaceRole role, float distance) const {
    ma::Vec3 c{0, 0, 0};
    for (const auto& p : surface(role).corners)
      for (int i = 0; i < 3; ++i) c[i] += p[i] / 4.0f;
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const Vec3 eye = object_camera_position(*renderer);
    return {eye[0] + c[0] / len * distance, eye[1] + c[1] / len * distance, eye[2] + c[2] / len * distance};
  }
  // Where a room point is drawn on a surface.
  ObjPx pixel_of(profile::SurfaceRole role, ma::Vec3 room) const {
    const Vec3 eye = object_camera_position(*renderer);
    const ma::Vec3 p{room[0] - eye[0], room[1] - eye[1], room[2] - eye[2]};
    const auto vp = surface_view_projection(renderer->view_state(), surface(role));
    const auto c = mat4_transform(*vp, {p[0], p[1], p[2], 1});
    const auto rect = surface_viewport_px(*renderer, surface(role));
    return {static_cast<int>(rect[0] + (c[0] / c[3] + 1) * 0.5f * rect[2]),
            static_cast<int>(rect[1] + (1 - (c[1] / c[3] + 1) * 0.5f) * rect[3])};
  }
  std::vector<std::uint8_t> frame() {
    (void)renderer->device.take_pass_journal();
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    compose_frame(*renderer, FrameInputs{}, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    return renderer->queue.read_texture(*renderer->offscreen_target);
  }
  ObjRgba8 at(const std::vector<std::uint8_t>& px, ObjPx p) const {
    const std::size_t i = (static_cast<std::size_t>(p.y) * renderer->target_size().width + p.x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
  std::vector<std::string> passes() {
    std::vector<std::string> out;
    for (const auto& p : renderer->device.take_pass_journal()) out.push_back(p.label);
    return out;
  }

  std::optional<Renderer> renderer;
};

constexpr ma::Rgba kObjRed{1, 0, 0, 1};
constexpr ma::Rgba kObjGreen{0, 1, 0, 1};
constexpr ma::Rgba kObjWhite{1, 1, 1, 1};

TEST_F(ObjectPassTest, ResourcesFollowTheEnabledSurfaces) {
  auto& p = renderer->objects;
  EXPECT_EQ(p.pipeline.label(), "object_mesh_offscreen");
  EXPECT_EQ(p.material_bind_group_layout.label(), "object_mesh_material_bgl_offscreen");
  ASSERT_EQ(p.uniform_buffers.size(), 96u);
  EXPECT_EQ(p.uniform_buffers[95].label(), "object_mesh_uniforms_95_offscreen");
  EXPECT_EQ(p.uniform_buffers[95].size(), kObjectUniformSize);
  EXPECT_EQ(p.cube_vertex_buffer.size(), 384u);
  EXPECT_EQ(p.cube_index_buffer.size(), 72u);
  EXPECT_EQ(p.cube_index_count, 36u);
}

TEST_F(ObjectPassTest, TheCubeDrawsOpaqueOverATransparentBackgroundAndDepthHidesWhatIsBehind) {
  using profile::SurfaceRole;
  const ma::Vec3 near_point = through_centre(SurfaceRole::FrontWall, 2.0f);
  const ma::Vec3 far_point = through_centre(SurfaceRole::FrontWall, 3.0f);
  const ObjPx centre = pixel_of(SurfaceRole::FrontWall, near_point);
  for (bool near_first : {true, false}) {
    auto near_cube = object_at(near_point, 0.5f, kObjRed);
    auto far_cube = object_at(far_point, 1.5f, kObjGreen);  // larger: it would cover the near one
    std::vector<ma::SceneObject> list =
        near_first ? std::vector{near_cube, far_cube} : std::vector{far_cube, near_cube};
    sync_object_meshes(*renderer, list);
    const auto px = frame();
    const ObjRgba8 c = at(px, centre);
    EXPECT_EQ(c.a, 255) << near_first;
    EXPECT_GT(c.r, 60) << near_first;
    EXPECT_LT(c.g, 20) << near_first;
    // The far cube shows around the near one.
    const ObjRgba8 side =
        at(px, pixel_of(SurfaceRole::FrontWall, {far_point[0] + 0.6f, far_point[1], far_point[2]}));
    EXPECT_GT(side.g, 60) << near_first;
    // The test pattern gives way to a transparent clear.
    const ObjRgba8 corner = at(px, {2, 2});
    EXPECT_EQ(corner.a, 0);
  }
  const auto labels = passes();
  EXPECT_EQ(labels.front(), "offscreen_object_only_transparent");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "object_mesh_surface"), 3);

  // The primitive cube's own colour draws opaque too.
  sync_object_meshes(*renderer, {object_at(near_point, 0.5f, ma::kPrimitiveCubeColor)});
  const ObjRgba8 cyan = at(frame(), centre);
  EXPECT_EQ(cyan.a, 255);
  EXPECT_GT(cyan.b, cyan.r + 40);
  EXPECT_GT(cyan.g, cyan.r + 40);
}

TEST_F(ObjectPassTest, YawTurnsAboutTheVerticalAxisAndRollAboutTheViewAxis) {
  using profile::SurfaceRole;
  const ma::Vec3 p = through_centre(SurfaceRole::FrontWall, 2.0f);
  const auto bar = bar_model();
  const ObjPx centre = pixel_of(SurfaceRole::FrontWall, p);
  const ObjPx beside = pixel_of(SurfaceRole::FrontWall, {p[0] + 0.35f, p[1], p[2]});
  const ObjPx above = pixel_of(SurfaceRole::FrontWall, {p[0], p[1] + 0.35f, p[2]});
  struct Case {
    ma::Vec3 rotation;
    bool beside, above;
  };
  for (const Case c : {Case{{0, 0, 0}, true, false}, Case{{90, 0, 0}, false, false},
                       Case{{0, 90, 0}, true, false}, Case{{0, 0, 90}, false, true}}) {
    sync_object_meshes(*renderer, {object_at(p, 1.0f, kObjWhite, bar, c.rotation)});
    const auto px = frame();
    EXPECT_EQ(at(px, centre).a, 255);
    EXPECT_EQ(at(px, beside).a == 255, c.beside)
        << c.rotation[0] << " " << c.rotation[1] << " " << c.rotation[2];
    EXPECT_EQ(at(px, above).a == 255, c.above)
        << c.rotation[0] << " " << c.rotation[1] << " " << c.rotation[2];
  }
}

TEST_F(ObjectPassTest, ObjectsOfOneModelShareOneMeshUntilBothAreGone) {
  const auto model = quad_model();
  auto a = object_at({0, 0, -2}, 1, kObjWhite, model);
  auto b = object_at({1, 0, -2}, 1, kObjWhite, model);
  sync_object_meshes(*renderer, {a, b});
  ASSERT_EQ(renderer->objects.mesh_cache().size(), 1u);
  const gpu::Buffer uploaded = renderer->objects.mesh_cache().at(model->id).vertex_buffer;
  EXPECT_EQ(uploaded.size(), 4u * 48u);
  EXPECT_EQ(renderer->objects.mesh_cache().at(model->id).index_buffer.size(), 6u * 4u);
  sync_object_meshes(*renderer, {a});
  ASSERT_EQ(renderer->objects.mesh_cache().size(), 1u);
  EXPECT_EQ(renderer->objects.mesh_cache().at(model->id).vertex_buffer, uploaded);
  sync_object_meshes(*renderer, {});
  EXPECT_TRUE(renderer->objects.mesh_cache().empty());
}

TEST_F(ObjectPassTest, AModelWithIndicesPastItsVerticesDrawsAsTheCubeAndIsLoggedOnce) {
  using profile::SurfaceRole;
  auto broken = quad_model();
  broken->indices = {0, 1, 7};
  const ma::Vec3 p = through_centre(SurfaceRole::FrontWall, 2.0f);
  test::LogCapture capture;
  const auto o = object_at(p, 0.5f, kObjRed, broken);
  sync_object_meshes(*renderer, {o});
  sync_object_meshes(*renderer, {o});
  EXPECT_TRUE(renderer->objects.mesh_cache().empty());
  EXPECT_EQ(capture.containing("is drawn as the cube").size(), 1u);
  // The cube's silhouette: a corner region a quad of the same size would not cover is drawn.
  const ObjRgba8 c = at(frame(), pixel_of(SurfaceRole::FrontWall, p));
  EXPECT_EQ(c.a, 255);
  EXPECT_GT(c.r, 60);
}

// The upload reads each list once, copying it: the uploaded bytes are the lists as they are, the
// bounds cover every vertex (those of the blocks copied four at a time and those after them), and
// an index past the vertices is found wherever it lies.
TEST_F(ObjectPassTest, UploadedListsKeepTheirBytesAndGiveBoundsAndTheLargestIndex) {
  auto m = std::make_shared<ma::ImportedModel>();
  for (int i = 0; i < 11; ++i)
    m->positions.push_back({0.0625f * static_cast<float>(i), -0.125f * static_cast<float>(i % 3), 0.0625f});
  m->positions[2] = {-0.75f, 0.5f, -0.25f};  // inside the first block of four
  m->positions[5][0] = 0.75f;                // the second block
  m->positions[6][2] = 0.625f;
  m->positions[10] = {-0.5f, -0.875f, 0.3125f};  // past the last block
  m->normals.assign(11, {0, 0, 1});
  for (std::uint32_t i = 0; i + 2 < 11; ++i) m->indices.insert(m->indices.end(), {i, i + 1, i + 2});
  sync_object_meshes(*renderer, {object_at({0, 0, -2}, 1, kObjWhite, m)});
  ASSERT_EQ(renderer->objects.mesh_cache().size(), 1u);
  const GpuMesh& mesh = renderer->objects.mesh_cache().at(m->id);
  EXPECT_EQ(mesh.bounds_min, (Vec3{-0.75f, -0.875f, -0.25f}));
  EXPECT_EQ(mesh.bounds_max, (Vec3{0.75f, 0.5f, 0.625f}));
  const auto vertices = renderer->queue.read_buffer(mesh.vertex_buffer);
  ASSERT_EQ(vertices.size(), 11u * 48u);
  EXPECT_EQ(std::memcmp(vertices.data(), m->positions.data(), 11 * 12), 0);
  const auto indices = renderer->queue.read_buffer(mesh.index_buffer);
  ASSERT_EQ(indices.size(), m->indices.size() * 4);
  EXPECT_EQ(std::memcmp(indices.data(), m->indices.data(), indices.size()), 0);

  // An index equal to the vertex count, early (copied eight at a time) and in the tail.
  for (const std::size_t at : {std::size_t{1}, std::size_t{26}}) {
    auto broken = std::make_shared<ma::ImportedModel>(*m);
    broken->id = Uuid::new_v4();
    broken->indices[at] = 11;
    test::LogCapture capture;
    sync_object_meshes(*renderer, {object_at({0, 0, -2}, 1, kObjWhite, broken)});
    EXPECT_TRUE(renderer->objects.mesh_cache().empty()) << at;
    EXPECT_EQ(capture.containing("(indices past the vertices)").size(), 1u) << at;
  }
}

TEST_F(ObjectPassTest, MaterialTexturesAndTheMaskCutoff) {
  using profile::SurfaceRole;
  const ma::Vec3 p = through_centre(SurfaceRole::FrontWall, 2.0f);
  const ObjPx centre = pixel_of(SurfaceRole::FrontWall, p);
  const auto draw_with = [&](ma::ModelMaterial material, ma::Rgba color) {
    auto m = quad_model();
    m->material = std::move(material);
    sync_object_meshes(*renderer, {object_at(p, 1.0f, color, m)});
    return at(frame(), centre);
  };
  const ObjRgba8 plain = draw_with({}, kObjWhite);
  ma::ModelMaterial short_texture;
  short_texture.base_color_texture = ma::MaterialTexture{std::vector<std::uint8_t>(12, 0), 2, 2};
  const ObjRgba8 white = draw_with(short_texture, kObjWhite);
  EXPECT_EQ(white.r, plain.r);
  EXPECT_EQ(white.g, plain.g);
  EXPECT_EQ(white.b, plain.b);
  ma::ModelMaterial red_texture;
  red_texture.base_color_texture =
      ma::MaterialTexture{{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}, 2, 2};
  const ObjRgba8 red = draw_with(red_texture, kObjWhite);
  EXPECT_GT(red.r, red.g + 60);

  ma::ModelMaterial mask;
  mask.alpha_mode = ma::AlphaMode::Mask;
  mask.alpha_cutoff = 0.5f;
  EXPECT_EQ(draw_with(mask, {1, 1, 1, 0.4f}).a, 0);
  EXPECT_EQ(draw_with(mask, {1, 1, 1, 0.6f}).a, 255);
  ma::ModelMaterial blend;
  blend.alpha_mode = ma::AlphaMode::Blend;
  const int blended = draw_with(blend, {1, 1, 1, 0.4f}).a;
  EXPECT_GT(blended, 80);
  EXPECT_LT(blended, 120);
}

// A model of many material ranges takes a uniform slot per range, made during its first frame:
// every range still draws with its own material. A strip of quads whose masks cut an object of
// alpha 0.6 at 0.5 and 0.7 in turn: the first kind is drawn, the second discarded.
TEST_F(ObjectPassTest, EveryRangeOfAModelWithManyMaterialsDrawsWithItsOwnMaterial) {
  using profile::SurfaceRole;
  constexpr int kRanges = 48;
  auto m = std::make_shared<ma::ImportedModel>();
  for (int k = 0; k < kRanges; ++k) {
    const float x0 = -0.5f + static_cast<float>(k) / kRanges, x1 = x0 + 1.0f / kRanges;
    const auto base = static_cast<std::uint32_t>(m->positions.size());
    for (const ma::Vec3 v : {ma::Vec3{x0, -0.5f, 0}, {x1, -0.5f, 0}, {x1, 0.5f, 0}, {x0, 0.5f, 0}}) {
      m->positions.push_back(v);
      m->normals.push_back({0, 0, 1});
      m->uvs.push_back({0, 0});
      m->tangents.push_back({1, 0, 0, 1});
    }
    for (const std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) m->indices.push_back(base + i);
    ma::MaterialRange range;
    range.material.alpha_mode = ma::AlphaMode::Mask;
    range.material.alpha_cutoff = k % 2 == 0 ? 0.5f : 0.7f;
    range.first_index = static_cast<std::uint32_t>(k * 6);
    range.index_count = 6;
    m->material_ranges.push_back(range);
  }
  const ma::Vec3 p = through_centre(SurfaceRole::FrontWall, 2.0f);
  sync_object_meshes(*renderer, {object_at(p, 1.0f, {1, 1, 1, 0.6f}, m)});
  const auto px = frame();
  for (const int k : {0, 1, kRanges / 2, kRanges / 2 + 1, kRanges - 2, kRanges - 1}) {
    const float x = -0.5f + (static_cast<float>(k) + 0.5f) / kRanges;
    EXPECT_EQ(at(px, pixel_of(SurfaceRole::FrontWall, {p[0] + x, p[1], p[2]})).a, k % 2 == 0 ? 255 : 0)
        << "range " << k;
  }
}

TEST_F(ObjectPassTest, ASurfaceWithoutProjectionShowsNoObjectWhileTheOthersDo) {
  using profile::SurfaceRole;
  const ma::Vec3 front = through_centre(SurfaceRole::FrontWall, 2.0f);
  const ma::Vec3 right = through_centre(SurfaceRole::RightWall, 2.0f);
  const ObjPx front_px = pixel_of(SurfaceRole::FrontWall, front);
  const ObjPx right_px = pixel_of(SurfaceRole::RightWall, right);
  sync_object_meshes(*renderer, {object_at(front, 0.5f, kObjRed), object_at(right, 0.5f, kObjGreen)});
  auto px = frame();
  ASSERT_EQ(at(px, front_px).a, 255);
  ASSERT_EQ(at(px, right_px).a, 255);

  // The front wall mirrored faces away from the eye: it cannot be projected.
  auto profile = renderer->profile;
  for (auto& s : profile.surfaces)
    if (s.role == SurfaceRole::FrontWall) {
      std::swap(s.corners[profile::kTopLeft], s.corners[profile::kTopRight]);
      std::swap(s.corners[profile::kBottomLeft], s.corners[profile::kBottomRight]);
    }
  renderer->update_profile(profile);
  px = frame();
  EXPECT_EQ(at(px, front_px).a, 0);
  EXPECT_EQ(at(px, right_px).a, 255);
}

TEST_F(ObjectPassTest, BackgroundsUnderObjectsAndTheFrameKey) {
  const FrameInputs inputs;
  const FrameKey empty = frame_key(*renderer, inputs);
  renderer->select_content_mode(RenderContentMode::None);
  (void)frame();
  EXPECT_EQ(at(frame(), {2, 2}).a, 255);  // opaque black without objects

  sync_object_meshes(*renderer, {object_at({0, 1.4f, -2}, 0.5f, kObjRed)});
  const FrameKey with_object = frame_key(*renderer, inputs);
  EXPECT_NE(with_object, empty);
  EXPECT_EQ(frame_key(*renderer, inputs), with_object);  // an idle scene is not drawn again
  EXPECT_EQ(at(frame(), {2, 2}).a, 0);                   // black turns transparent
  EXPECT_EQ(passes().back(), "object_mesh_surface");

  // Hidden objects are not drawn: a list of only hidden ones keeps the background opaque.
  auto hidden = object_at({0, 1.4f, -2}, 0.5f, kObjRed);
  hidden.visible = false;
  sync_object_meshes(*renderer, {hidden});
  EXPECT_EQ(at(frame(), {2, 2}).a, 255);
  const auto labels = passes();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "object_mesh_surface"), 0);
}

// An object is left out of a surface only when its box lies wholly beyond one plane of that
// surface's clip volume. With the identity as the matrix the volume is -1..1 in x and y, 0..1 in z.
TEST(ObjectBounds, ABoxIsOutsideOnlyWhenEveryCornerIsBeyondOneAndTheSamePlane) {
  const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const Mat4 moved_right{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2.6f, 0, 0, 1};
  struct Case {
    const char* what;
    const Mat4& mvp;
    Vec3 lo, hi;
    bool outside;
  };
  const Case cases[] = {
      {"inside", identity, {-0.2f, -0.2f, 0.2f}, {0.2f, 0.2f, 0.4f}, false},
      {"across the left plane", identity, {-1.5f, -0.2f, 0.2f}, {-0.9f, 0.2f, 0.4f}, false},
      {"around the whole volume", identity, {-3, -3, -3}, {3, 3, 3}, false},
      {"a flat box on the right plane", identity, {1, -0.2f, 0.2f}, {1, 0.2f, 0.4f}, false},
      {"left", identity, {-3, -0.2f, 0.2f}, {-1.1f, 0.2f, 0.4f}, true},
      {"right", identity, {1.1f, -0.2f, 0.2f}, {3, 0.2f, 0.4f}, true},
      {"below", identity, {-0.2f, -3, 0.2f}, {0.2f, -1.1f, 0.4f}, true},
      {"above", identity, {-0.2f, 1.1f, 0.2f}, {0.2f, 3, 0.4f}, true},
      {"before the near plane", identity, {-0.2f, -0.2f, -2}, {0.2f, 0.2f, -0.1f}, true},
      {"past the far plane", identity, {-0.2f, -0.2f, 1.1f}, {0.2f, 0.2f, 3}, true},
      {"beyond right and top at once", identity, {1.1f, 1.1f, 0.2f}, {2, 2, 0.4f}, true},
      {"moved out by its transform", moved_right, {-0.5f, -0.5f, 0.2f}, {0.5f, 0.5f, 0.4f}, true},
      {"moved so that its edge stays in", moved_right, {-1.8f, -0.5f, 0.2f}, {0.5f, 0.5f, 0.4f}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(box_outside_clip(c.mvp, c.lo, c.hi), c.outside) << c.what;
}

TEST(ObjectBounds, ABoxReachesTheRectangleOfItsCornersUnlessPartOfItIsAtOrBehindTheEye) {
  const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // w = -z: a point at z = -2 is drawn at half its x and y.
  const Mat4 perspective{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, -1, 0, 0, 0, 0};
  struct Case {
    const char* what;
    const Mat4& mvp;
    Vec3 lo, hi;
    std::optional<std::array<float, 4>> reach;
  };
  const Case cases[] = {
      {"flat", identity, {-0.2f, -0.4f, 0.2f}, {0.6f, 0.1f, 0.4f}, std::array{-0.2f, -0.4f, 0.6f, 0.1f}},
      {"beyond the volume", identity, {-3, 2, 0}, {-2, 3, 1}, std::array{-3.0f, 2.0f, -2.0f, 3.0f}},
      {"in front of the eye", perspective, {-1, 0, -4}, {1, 1, -2}, std::array{-0.5f, 0.0f, 0.5f, 0.5f}},
      {"touching the eye", perspective, {-1, 0, -4}, {1, 1, 0}, std::nullopt},
      {"around the eye", perspective, {-1, -1, -1}, {1, 1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reach = box_ndc_reach(c.mvp, c.lo, c.hi);
    ASSERT_EQ(reach.has_value(), c.reach.has_value()) << c.what;
    if (!reach) continue;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*reach)[i], (*c.reach)[i], 1e-6f) << c.what << " " << i;
  }
}

// Only the part of the depth attachment that this frame's objects can reach is cleared: depth a
// large near object left in an earlier frame never hides a small far object drawn later where
// the near one stood, above or below the middle of the wall and on every wall.
TEST_F(ObjectPassTest, DepthLeftByAnEarlierFrameNeverHidesAnObject) {
  using profile::SurfaceRole;
  for (const SurfaceRole role : {SurfaceRole::LeftWall, SurfaceRole::FrontWall, SurfaceRole::RightWall})
    for (const float up : {0.25f, -0.25f}) {
      const ma::Vec3 mid = through_centre(role, 1.0f);
      const Vec3 eye = object_camera_position(*renderer);
      ma::Vec3 dir{mid[0] - eye[0], mid[1] - eye[1] + up, mid[2] - eye[2]};
      const float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      const auto along = [&](float d) {
        return ma::Vec3{eye[0] + dir[0] / len * d, eye[1] + dir[1] / len * d, eye[2] + dir[2] / len * d};
      };
      sync_object_meshes(*renderer, {object_at(along(1.2f), 0.8f, kObjRed)});
      const ObjPx p = pixel_of(role, along(3.0f));
      EXPECT_GT(at(frame(), p).r, 60) << static_cast<int>(role) << " " << up;
      sync_object_meshes(*renderer, {object_at(along(3.0f), 0.3f, kObjGreen)});
      const ObjRgba8 c = at(frame(), p);
      EXPECT_EQ(c.a, 255) << static_cast<int>(role) << " " << up;
      EXPECT_GT(c.g, c.r + 40) << static_cast<int>(role) << " " << up;
    }
}

// Each object is drawn into every surface that sees it and into no other: one seen by a single
// wall is one draw there, one standing across the edge of two walls shows on both.
TEST_F(ObjectPassTest, AnObjectIsDrawnIntoEachSurfaceThatSeesItAndSkippedByTheOthers) {
  using profile::SurfaceRole;
  const auto draws_per_pass = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& p : renderer->device.take_pass_journal())
      if (p.label == "object_mesh_surface") out.push_back(p.draws);
    return out;
  };
  const auto render = [&] {
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    (void)renderer->device.take_pass_journal();
    compose_frame(*renderer, FrameInputs{}, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    const auto counts = draws_per_pass();
    return std::pair(renderer->queue.read_texture(*renderer->offscreen_target), counts);
  };
  const auto quad = quad_model();

  for (const SurfaceRole role : {SurfaceRole::LeftWall, SurfaceRole::FrontWall, SurfaceRole::RightWall}) {
    const ma::Vec3 p = through_centre(role, 2.0f);
    // The quad faces +z; turned to face the eye from the side walls. Both sides are drawn, so
    // any turn would show, but a face-on quad covers the centre best.
    const float turn = role == SurfaceRole::LeftWall ? 90.0f : role == SurfaceRole::RightWall ? -90.0f : 0.0f;
    sync_object_meshes(*renderer, {object_at(p, 0.5f, kObjRed, quad, {turn, 0, 0})});
    const auto [px, counts] = render();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1u), 1) << static_cast<int>(role);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 2) << static_cast<int>(role);
    EXPECT_EQ(at(px, pixel_of(role, p)).a, 255) << static_cast<int>(role);
  }

  // A cube on the line through the front wall's right edge, seen by the front and right walls.
  const auto& front = surface(SurfaceRole::FrontWall);
  const auto& top = front.corners[profile::kTopRight];
  const auto& bottom = front.corners[profile::kBottomRight];
  ma::Vec3 edge{(top[0] + bottom[0]) / 2, (top[1] + bottom[1]) / 2, (top[2] + bottom[2]) / 2};
  const float len = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
  for (float& v : edge) v = v / len * 2.0f;
  const Vec3 eye = object_camera_position(*renderer);
  for (int i = 0; i < 3; ++i) edge[i] += eye[i];
  sync_object_meshes(*renderer, {object_at(edge, 0.6f, kObjGreen)});
  const auto [px, counts] = render();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1u), 2);
  // Just inside each wall's own rectangle, beside the shared edge, the cube shows.
  const auto front_rect = surface_viewport_px(*renderer, front);
  const auto right_rect = surface_viewport_px(*renderer, surface(SurfaceRole::RightWall));
  const ObjPx on_front = pixel_of(SurfaceRole::FrontWall, edge);
  const ObjPx on_right = pixel_of(SurfaceRole::RightWall, edge);
  EXPECT_EQ(at(px, {static_cast<int>(front_rect[0] + front_rect[2]) - 3, on_front.y}).a, 255);
  EXPECT_EQ(at(px, {static_cast<int>(right_rect[0]) + 3, on_right.y}).a, 255);
}

}  // namespace
}  // namespace ostrel::renderer

namespace ostrel::renderer {
namespace {

// A model added with the default transform (1.4 m up, 2 m ahead, scale 0.5) stands in the middle
// of the front wall of the three-wall room at the default eye level, wholly on it.
TEST_F(ObjectPassTest, TheDefaultSpawnStandsInTheMiddleOfTheFrontWall) {
  using profile::SurfaceRole;
  const ma::ObjectTransform spawn;
  ASSERT_EQ(spawn.position_m, (ma::Vec3{0.0f, 1.4f, -2.0f}));
  sync_object_meshes(*renderer, {object_at(spawn.position_m, spawn.scale, kObjRed)});
  const auto px = frame();
  const auto rect = surface_viewport_px(*renderer, surface(SurfaceRole::FrontWall));
  for (const float dx : {-0.2f, 0.0f, 0.2f})
    for (const float dy : {-0.2f, 0.0f, 0.2f}) {
      const ma::Vec3 p{spawn.position_m[0] + dx, spawn.position_m[1] + dy, spawn.position_m[2] + 0.25f};
      const ObjPx at_px = pixel_of(SurfaceRole::FrontWall, p);
      ASSERT_GE(at_px.x, rect[0]);
      ASSERT_LT(at_px.x, rect[0] + rect[2]);
      ASSERT_GE(at_px.y, rect[1]);
      ASSERT_LT(at_px.y, rect[1] + rect[3]);
      const auto c = at(px, at_px);
      EXPECT_EQ(c.a, 255) << dx << "," << dy;
      EXPECT_GT(c.r, c.g + 40) << dx << "," << dy;
    }
  // The cube's centre lies within the middle fifth of the wall, up and down and across.
  const ObjPx centre = pixel_of(SurfaceRole::FrontWall, spawn.position_m);
  EXPECT_NEAR(centre.x, rect[0] + rect[2] / 2.0f, rect[2] / 10.0f);
  EXPECT_NEAR(centre.y, rect[1] + rect[3] / 2.0f, rect[3] / 10.0f);
}

}  // namespace
}  // namespace ostrel::renderer
