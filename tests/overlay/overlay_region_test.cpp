#include "renderer/overlay_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ostrel::renderer {
namespace {

bool covers(const std::vector<platform::ShapeRect>& rects, int x, int y) {
  for (const auto& r : rects) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

RegionMat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

TEST(RasterizeTriangleSpans, OnePixelTallTriangleGivesWidenedBands) {
  RowSpans spans;
  const PixelRect clip{0, 0, 1000, 1000};
  rasterize_triangle_spans(spans, clip, {{{100.0f, 50.0f}, {200.0f, 50.5f}, {150.0f, 51.0f}}});
  // Bands from (floor(50) - 8) & ~3 = 40 to the last band starting below ceil(51) + 8 = 59.
  std::vector<std::int32_t> rows;
  for (const auto& [row, list] : spans) {
    rows.push_back(row);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_GE(list[0].end - list[0].start, 16);  // 8 pixels added on both sides
  }
  EXPECT_EQ(rows, (std::vector<std::int32_t>{40, 44, 48, 52, 56}));
  // Bands above the triangle sample just below its top, bands below just above its bottom:
  // at y 50.001 it spans 100.05..100.2, at y 50.999 about 149.95..150.1.
  EXPECT_EQ(spans[40][0], (RowSpan{92, 109}));
  EXPECT_EQ(spans[56][0], (RowSpan{141, 159}));
}

TEST(RasterizeTriangleSpans, ClippedToViewport) {
  RowSpans spans;
  const PixelRect clip{10, 10, 60, 60};
  rasterize_triangle_spans(spans, clip, {{{0.0f, 0.0f}, {100.0f, 0.0f}, {50.0f, 100.0f}}});
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.begin()->first, 10);  // band 8 is reported on the clip's top row
  for (const auto& [row, list] : spans) {
    EXPECT_GE(row, 10);
    EXPECT_LT(row, 60);
    for (const RowSpan& s : list) {
      EXPECT_GE(s.start, 10);
      EXPECT_LE(s.end, 60);
    }
  }
}

TEST(RasterizeTriangleSpans, RejectsNonFiniteAndMisses) {
  const PixelRect clip{0, 0, 100, 100};
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SpanTriangle bad[] = {
      {{{0, 0}, {inf, 10}, {5, 20}}},
      {{{0, nan}, {10, 10}, {5, 20}}},
      {{{200, 200}, {210, 200}, {205, 220}}},  // outside the clip
      {{{-50, -50}, {-40, -50}, {-45, -30}}},
  };
  for (const auto& t : bad) {
    RowSpans spans;
    rasterize_triangle_spans(spans, clip, t);
    EXPECT_TRUE(spans.empty());
  }
}

TEST(SpansToRects, MergesTouchingSpansOnly) {
  RowSpans spans;
  spans[0] = {{21, 30}, {10, 20}};
  spans[4] = {{10, 20}, {22, 30}, {5, 5}};
  const auto rects = spans_to_rects(spans);
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0], (PixelRect{10, 0, 30, 4}));
  EXPECT_EQ(rects[1], (PixelRect{10, 4, 20, 8}));
  EXPECT_EQ(rects[2], (PixelRect{22, 4, 30, 8}));
}

TEST(SpansToRects, StopsAtTheCap) {
  RowSpans spans;
  for (int row = 0; row < 5000 * 4; row += 4) spans[row] = {{0, 10}};
  EXPECT_EQ(spans_to_rects(spans).size(), kMaxRegionRects);
  EXPECT_EQ(spans_to_rects(spans, 3).size(), 3u);
}

TEST(PanelCornerSize, RoundsAndClamps) {
  EXPECT_EQ(panel_corner_size(1.0f), 18);
  EXPECT_EQ(panel_corner_size(0.25f), 8);   // round(4.5) = 5, raised to 8
  EXPECT_EQ(panel_corner_size(2.75f), 48);  // round(49.5) = 50, lowered to 48
  EXPECT_EQ(panel_corner_size(2.0f), 36);
}

TEST(MenuPill, HalfDiscReachesHalfTheHeight) {
  const auto pts = menu_pill_polygon({0, 100, 300, 140});
  EXPECT_EQ(pts.front(), (PixelPoint{0, 100}));
  EXPECT_EQ(pts.back(), (PixelPoint{0, 140}));
  int max_x = 0;
  for (const auto& p : pts) max_x = std::max(max_x, p.x);
  EXPECT_EQ(max_x, 20);  // whatever the rectangle's width
  EXPECT_EQ(pts[17], (PixelPoint{20, 120}));
}

TEST(TriangleSampling, StepKeepsAtMost12000) {
  EXPECT_EQ(triangle_sample_step(0), 1u);
  EXPECT_EQ(triangle_sample_step(12000), 1u);
  EXPECT_EQ(triangle_sample_step(12001), 2u);
  EXPECT_EQ(triangle_sample_step(30000), 3u);
}

TEST(Projection, ClipRectAndBehindTheEye) {
  EXPECT_EQ(viewport_clip_rect({10.5f, 20.2f, 100.0f, 50.1f}), (PixelRect{10, 20, 111, 71}));
  EXPECT_EQ(viewport_clip_rect({std::nanf(""), 0, 10, 10}).left, 0);
  const ViewportPx vp{0, 0, 200, 100};
  const auto centre = project_to_window(identity(), 0, 0, 0, vp);
  ASSERT_TRUE(centre);
  EXPECT_FLOAT_EQ(centre->x, 100.0f);
  EXPECT_FLOAT_EQ(centre->y, 50.0f);
  const auto top_right = project_to_window(identity(), 1, 1, 0, vp);
  EXPECT_FLOAT_EQ(top_right->x, 200.0f);
  EXPECT_FLOAT_EQ(top_right->y, 0.0f);
  RegionMat4 behind = identity();
  behind[15] = 0.0005f;
  EXPECT_FALSE(project_to_window(behind, 0, 0, 0, vp));
}

TEST(ComputeOverlayRegion, StatesAndShapes) {
  OverlayRegionInputs in;
  in.projection_visible = true;
  in.object_only_display = false;
  EXPECT_TRUE(compute_overlay_region(in).whole_window);

  // Hidden projection, nothing reported: the single pixel.
  in.projection_visible = false;
  OverlayRegion hidden = compute_overlay_region(in);
  EXPECT_FALSE(hidden.whole_window);
  EXPECT_TRUE(hidden.empty());
  EXPECT_EQ(region_to_shape_rects(hidden), (std::vector<platform::ShapeRect>{{0, 0, 1, 1}}));

  // Panels and pill, scale 2: rectangles in pixels, corners 36.
  in.panel_rects = {{10, 10, 110, 60}, {5, 5, 5, 50}};  // the second is empty
  in.menu_pill_visible = true;
  in.menu_pill = {0, 100, 150, 120};
  in.scale_factor = 2.0;
  const OverlayRegion r = compute_overlay_region(in);
  ASSERT_EQ(r.panels.size(), 1u);
  EXPECT_EQ(r.panels[0], (PixelRect{20, 20, 220, 120}));
  EXPECT_EQ(r.corner_size, 36);
  ASSERT_TRUE(r.pill);
  const auto rects = region_to_shape_rects(r);
  EXPECT_FALSE(covers(rects, 0, 0));
  EXPECT_TRUE(covers(rects, 120, 70));  // panel centre
  EXPECT_FALSE(covers(rects, 20, 20));  // rounded-off corner
  EXPECT_TRUE(covers(rects, 38, 21));   // top edge beyond the corner
  EXPECT_TRUE(covers(rects, 2, 220));   // pill: half disc on the left edge, centre y 220
  EXPECT_TRUE(covers(rects, 18, 220));
  EXPECT_FALSE(covers(rects, 25, 220));  // beyond radius 20
}

TEST(ComputeOverlayRegion, ObjectOnlyDisplayAddsSilhouettes) {
  EXPECT_TRUE(is_object_only_display(true, false, true));
  EXPECT_FALSE(is_object_only_display(true, true, true));
  EXPECT_FALSE(is_object_only_display(false, false, true));
  EXPECT_FALSE(is_object_only_display(true, false, false));

  OverlayRegionInputs in;
  in.projection_visible = true;
  in.object_only_display = true;
  // No enabled surface: panels and pill only.
  EXPECT_TRUE(compute_overlay_region(in).span_rects.empty());
  EXPECT_FALSE(compute_overlay_region(in).whole_window);

  // The fallback cube scaled by 0.5 in clip space, drawn into a 400 x 400 viewport.
  ObjectSurfaceDraw d;
  d.mvp = identity();
  d.mvp[0] = d.mvp[5] = d.mvp[10] = 0.5f;
  d.viewport = {0, 0, 400, 400};
  in.object_draws.push_back(d);
  const OverlayRegion r = compute_overlay_region(in);
  ASSERT_FALSE(r.span_rects.empty());
  const auto rects = region_to_shape_rects(r);
  // The cube covers x, y in [150, 250]; the silhouette adds a margin of about 8 pixels.
  EXPECT_TRUE(covers(rects, 200, 200));
  EXPECT_TRUE(covers(rects, 145, 200));
  EXPECT_FALSE(covers(rects, 130, 200));
  EXPECT_FALSE(covers(rects, 200, 120));

  // A mesh with an index out of range contributes only its valid triangles.
  const std::vector<float> pos = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  const std::vector<std::uint32_t> idx = {0, 1, 7};
  RowSpans spans;
  add_mesh_spans(spans, identity(), {0, 0, 100, 100}, RegionMesh{pos, idx});
  EXPECT_TRUE(spans.empty());
  const std::vector<std::uint32_t> ok = {0, 1, 2};
  add_mesh_spans(spans, identity(), {0, 0, 100, 100}, RegionMesh{pos, ok});
  EXPECT_FALSE(spans.empty());
}

}  // namespace
}  // namespace ostrel::renderer
