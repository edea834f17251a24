// Pure parts of the renderer: the UV sphere, the surface configuration choices, the surface
// quad and uniform block, viewport scaling, and the panorama lighting estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "renderer/renderer.h"

namespace ostrel::renderer {
namespace {

using gpu::CompositeAlphaMode;
using gpu::PresentMode;
using gpu::TextureFormat;

TEST(UvSphere, CountsPolesSeamAndIndices) {
  const auto s = build_uv_sphere();
  ASSERT_EQ(s.vertices.size(), 2145u);
  ASSERT_EQ(s.indices.size(), 12288u);
  const auto& v0 = s.vertices[0];
  EXPECT_FLOAT_EQ(v0.position[0], 0.0f);
  EXPECT_FLOAT_EQ(v0.position[1], 1.0f);
  EXPECT_FLOAT_EQ(v0.position[2], 0.0f);
  EXPECT_FLOAT_EQ(v0.uv[0], 0.0f);
  EXPECT_FLOAT_EQ(v0.uv[1], 0.0f);
  const auto& equator = s.vertices[65 * 16];
  EXPECT_NEAR(equator.position[0], 0.0f, 1e-6);
  EXPECT_NEAR(equator.position[1], 0.0f, 1e-6);
  EXPECT_NEAR(equator.position[2], 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(equator.uv[1], 0.5f);
  const auto& last = s.vertices.back();
  EXPECT_NEAR(last.position[1], -1.0f, 1e-6);
  EXPECT_FLOAT_EQ(last.uv[0], 1.0f);
  EXPECT_FLOAT_EQ(last.uv[1], 1.0f);
  EXPECT_EQ(*std::max_element(s.indices.begin(), s.indices.end()), 2144u);
  // The first quad's two triangles.
  const std::vector<std::uint32_t> first(s.indices.begin(), s.indices.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::uint32_t>{0, 65, 1, 1, 65, 66}));
  // phi grows from +z towards +x.
  EXPECT_GT(s.vertices[65 * 16 + 16].position[0], 0.99f);
}

TEST(SurfaceChoices, FormatPresentAndAlphaModes) {
  {
    const std::vector<TextureFormat> none_srgb{TextureFormat::Bgra8Unorm, TextureFormat::Rgba8Unorm};
    EXPECT_EQ(select_surface_format(none_srgb), TextureFormat::Bgra8Unorm);
    const std::vector<TextureFormat> both{TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb};
    EXPECT_EQ(select_surface_format(both), TextureFormat::Bgra8UnormSrgb);
    EXPECT_EQ(select_surface_format({}), std::nullopt);
  }
  {
    const std::vector<PresentMode> no_mailbox{PresentMode::Immediate, PresentMode::Fifo};
    EXPECT_EQ(select_present_mode(no_mailbox), PresentMode::Fifo);
    const std::vector<PresentMode> with_mailbox{PresentMode::Fifo, PresentMode::Mailbox};
    EXPECT_EQ(select_present_mode(with_mailbox), PresentMode::Mailbox);
  }
  {
    const std::vector<CompositeAlphaMode> opaque{CompositeAlphaMode::Opaque};
    EXPECT_EQ(select_alpha_mode(opaque), CompositeAlphaMode::Opaque);
    const std::vector<CompositeAlphaMode> auto_then_pre{CompositeAlphaMode::Auto,
                                                        CompositeAlphaMode::PreMultiplied};
    EXPECT_EQ(select_alpha_mode(auto_then_pre), CompositeAlphaMode::PreMultiplied);
    const std::vector<CompositeAlphaMode> inherit_only{CompositeAlphaMode::Inherit};
    EXPECT_EQ(select_alpha_mode(inherit_only), CompositeAlphaMode::Inherit);
    const std::vector<CompositeAlphaMode> post_opaque{CompositeAlphaMode::Opaque,
                                                      CompositeAlphaMode::PostMultiplied};
    EXPECT_EQ(select_alpha_mode(post_opaque), CompositeAlphaMode::PostMultiplied);
    EXPECT_EQ(select_alpha_mode({}), std::nullopt);
  }
}

TEST(SurfaceQuad, SixVerticesFromStoredCornersAndTheUniformBlockLayout) {
  profile::Surface s;
  s.role = profile::SurfaceRole::Floor;
  s.corners = {{{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}}};
  const auto q = surface_quad_vertices(s);
  EXPECT_EQ(sizeof(q), 120u);
  const int corner_of[6] = {0, 3, 1, 1, 3, 2};
  const float uvs[6][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(q[i].position[k], s.corners[corner_of[i]][k]);
    EXPECT_EQ(q[i].uv[0], uvs[i][0]);
    EXPECT_EQ(q[i].uv[1], uvs[i][1]);
  }
  Mat4 mvp{};
  for (std::size_t i = 0; i < 16; ++i) mvp[i] = static_cast<float>(i);
  const auto block = test_pattern_uniforms(mvp, profile::SurfaceRole::Floor);
  static_assert(sizeof(block) == 28 * sizeof(float));
  float f[28];
  std::memcpy(f, &block, sizeof(f));
  EXPECT_EQ(f[5], 5.0f);
  EXPECT_EQ(f[16], 1.0f);
  EXPECT_EQ(f[17], 1.0f);
  EXPECT_EQ(f[18], 0.2f);
  EXPECT_EQ(f[19], 1.0f);
  EXPECT_EQ(f[20], 0.2f);
  for (int i = 21; i < 28; ++i) EXPECT_EQ(f[i], 0.0f);
}

// The axes a quad lies across decide which test-pattern pipeline draws it; they must agree
// with the per-pixel rule, and a bent quad falls back to that rule.
TEST(SurfaceQuad, FlatAxesFollowTheSurfaceNormal) {
  using A = std::optional<std::array<float, 3>>;
  struct Case {
    const char* name;
    profile::Corners corners;  // TL, TR, BR, BL
    A want;
  };
  const Case cases[] = {
      {"left wall (x = -2)", {{{-2, 1, 2}, {-2, 1, -2}, {-2, -1, -2}, {-2, -1, 2}}}, A{{1, 0, 0}}},
      {"floor (y = -1.6)", {{{-2, -1.6f, -2}, {2, -1.6f, -2}, {2, -1.6f, 2}, {-2, -1.6f, 2}}}, A{{0, 1, 0}}},
      {"front wall (z = -2)", {{{-2, 1, -2}, {2, 1, -2}, {2, -1, -2}, {-2, -1, -2}}}, A{{0, 0, 1}}},
      {"wall turned 45 degrees", {{{-2, 1, 0}, {0, 1, -2}, {0, -1, -2}, {-2, -1, 0}}}, A{{0, 0, 0}}},
      {"bent quad", {{{-2, 1, -2}, {2, 1, -2}, {2, -1, -1}, {-2, -1, -2}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    profile::Surface s;
    s.corners = c.corners;
    EXPECT_EQ(quad_flat_axes(s), c.want) << c.name;
  }
}

TEST(SurfaceViewport, ScalesFromTheReferenceMosaicAndSaturates) {
  profile::RoomProfile p;
  profile::Surface s;
  s.viewport_rect = {0, 0, 960, 1080};
  p.reference_mosaic_width = 1920;
  p.reference_mosaic_height = 1080;
  EXPECT_EQ(surface_viewport_px(p, s, {3840, 2160}), (std::array<float, 4>{0, 0, 1920, 2160}));
  p.reference_mosaic_height = 0;  // not given: window pixels as they are
  EXPECT_EQ(surface_viewport_px(p, s, {3840, 2160}), (std::array<float, 4>{0, 0, 960, 1080}));
  EXPECT_EQ(saturate_to_u32(-3.0f), 0u);
  EXPECT_EQ(saturate_to_u32(std::nanf("")), 0u);
  EXPECT_EQ(saturate_to_u32(12.9f), 12u);
  EXPECT_EQ(saturate_to_u32(1e20f), 4294967295u);
}

// ---- Lighting ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> image(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, value);
  return px;
}

TEST(PanoramaLighting, ExamplesOfUniformAndBlackImages) {
  {
    const auto l = *estimate_panorama_lighting(1, 1, image(1, 1, 128));
    EXPECT_NEAR(l[0], 0.502f, 1e-3);
    EXPECT_NEAR(l[3], 0.72f, 1e-6);
    EXPECT_NEAR(l[4], 0.0f, 1e-6);
    EXPECT_NEAR(l[5], 0.08f, 1e-6);
    EXPECT_NEAR(l[6], 1.0f, 1e-6);
    EXPECT_NEAR(l[7], 0.577f, 1e-3);
  }
  {
    const auto l = *estimate_panorama_lighting(96, 48, image(96, 48, 128));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(l[i], 0.502f, 1e-3);
    EXPECT_NEAR(l[3], 0.72f, 1e-6);
    EXPECT_NEAR(l[7], 0.577f, 1e-3);
    EXPECT_NEAR(l[4], -0.001f, 0.003);
    EXPECT_NEAR(l[5], 0.9995f, 0.001);
    EXPECT_NEAR(l[6], -0.033f, 0.003);
  }
  for (auto [w, h] : {std::pair{96u, 48u}, std::pair{7u, 3u}}) {
    const auto l = *estimate_panorama_lighting(w, h, image(w, h, 0));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(l[i], 0.02f, 1e-6);
    EXPECT_NEAR(l[3], 0.18f, 1e-6);
    EXPECT_NEAR(l[7], 0.45f, 1e-6);
  }
}

TEST(PanoramaLighting, SingleBrightPixelOnTheHorizon) {
  auto px = image(96, 48, 0);
  for (int a = 0; a < 3; ++a) px[(24 * 96 + 72) * 4 + a] = 255;
  const auto l = *estimate_panorama_lighting(96, 48, px);
  EXPECT_NEAR(l[4], 0.999f, 0.002);
  EXPECT_NEAR(l[5], 0.08f, 1e-6);
  EXPECT_NEAR(l[6], -0.033f, 0.005);
  EXPECT_NEAR(l[7], 1.8f, 1e-6);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(l[i], 0.02f, 1e-6);
}

TEST(PanoramaLighting, EmptyImagesGiveTheDefaultsAndShortBuffersAreRefused) {
  EXPECT_EQ(*estimate_panorama_lighting(0, 10, {}), kDefaultLightParams);
  EXPECT_EQ(*estimate_panorama_lighting(10, 0, {}), kDefaultLightParams);
  const auto short_buffer = std::vector<std::uint8_t>(96 * 48 * 4 - 1, 255);
  const auto refused = estimate_panorama_lighting(96, 48, short_buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("18432"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace ostrel::renderer
