// The hit-test shape of the borderless projection window. While the projection is hidden, or
// when only 3D objects float over a transparent background, clicks must reach whatever lies
// behind the window except over the operator overlay's panels, the menu pill and the objects'
// coarse silhouettes; otherwise the whole window takes input. This header holds the region
// computation (pure, testable) and the call that applies it to a native window.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/input_shape.h"

namespace ostrel::renderer {

// A rectangle in window pixels; right and bottom exclusive.
struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool operator==(const PixelRect&) const = default;
};

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const PixelPoint&) const = default;
};

// A point in window pixels, as a projected vertex lands.
struct WindowPoint {
  float x = 0.0f;
  float y = 0.0f;
};

using SpanTriangle = std::array<WindowPoint, 3>;

// One horizontal span of a band: [start, end) in window pixels.
struct RowSpan {
  std::int32_t start = 0;
  std::int32_t end = 0;

  bool operator==(const RowSpan&) const = default;
};

// Band start row (a multiple of 4, or the clip top) -> the spans found in that band.
using RowSpans = std::map<std::int32_t, std::vector<RowSpan>>;

// A rectangle in window points (before the scale factor), as the overlay reports its panels.
struct PointRect {
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 0.0f;
  float max_y = 0.0f;
};

// A surface's viewport in window pixels (fractional).
struct ViewportPx {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
};

inline constexpr std::size_t kMaxRegionRects = 4096;
inline constexpr std::size_t kMaxSilhouetteTriangles = 12000;
inline constexpr std::int32_t kBandRows = 4;

// f32/f64 to i32, saturating at the range ends; NaN gives 0.
std::int32_t saturate_i32(double v);

// Scan-converts one triangle into widened 4-row bands clipped to `clip`: every band covers the
// triangle's extent on its sample row plus 8 pixels on both sides, and bands reach 8 rows above
// and below it. A triangle with a non-finite coordinate adds nothing.
void rasterize_triangle_spans(RowSpans& spans, const PixelRect& clip, const SpanTriangle& tri);

// Merges each band's touching spans (a gap of at most one pixel) into 4-row rectangles, rows in
// ascending order; stops after `max_rects`.
std::vector<PixelRect> spans_to_rects(const RowSpans& spans, std::size_t max_rects = kMaxRegionRects);

// Corner size of a panel's rounded rectangle: round(18 x scale) kept within 8..48.
std::int32_t panel_corner_size(float scale);

// A panel (or pill) rectangle in window pixels; nullopt when it is empty.
std::optional<PixelRect> scaled_pixel_rect(const PointRect& r, float scale);

// The menu pill's 35-point polygon: a half disc of radius height/2 on the rectangle's left edge.
std::array<PixelPoint, 35> menu_pill_polygon(const PixelRect& r);

// Every step-th triangle is used so that at most 12000 are projected per object and surface.
std::size_t triangle_sample_step(std::size_t triangle_count);

// The clip rectangle of a viewport: outward-rounded, saturated.
PixelRect viewport_clip_rect(const ViewportPx& vp);

// A column-major 4x4 matrix, as the renderer's passes use.
using RegionMat4 = std::array<float, 16>;

// Window position of a model-space point; nullopt at or behind w = 0.001.
std::optional<WindowPoint> project_to_window(const RegionMat4& mvp, float x, float y, float z,
                                             const ViewportPx& vp);

// A triangle mesh: positions as x, y, z triples, indices three per triangle.
struct RegionMesh {
  std::span<const float> positions;
  std::span<const std::uint32_t> indices;
};

// The unit cube (corners at +-0.5) with the 12 triangles of its faces, used for an object that
// has no usable mesh.
RegionMesh fallback_cube_mesh();

// Adds the silhouette of one mesh drawn into one surface. `mesh` absent, or with fewer than
// three positions or indices, uses the fallback cube.
void add_mesh_spans(RowSpans& spans, const RegionMat4& mvp, const ViewportPx& vp,
                    const std::optional<RegionMesh>& mesh);

// True in the object-only display: some object is visible, no environment is shown, and the
// content mode is none or the test pattern.
bool is_object_only_display(bool any_visible_object, bool environment_shown,
                            bool content_none_or_test_pattern);

// The region to give the window.
struct OverlayRegion {
  bool whole_window = true;
  std::vector<PixelRect> span_rects;  // object silhouettes
  std::vector<PixelRect> panels;      // rounded by `corner_size`
  std::int32_t corner_size = 18;
  std::optional<std::array<PixelPoint, 35>> pill;

  bool empty() const { return span_rects.empty() && panels.empty() && !pill; }
};

// One object drawn into one enabled surface, with the matrix the object pass uses
// (view-projection x camera x model).
struct ObjectSurfaceDraw {
  RegionMat4 mvp{};
  ViewportPx viewport;
  std::optional<RegionMesh> mesh;
};

struct OverlayRegionInputs {
  bool projection_visible = false;
  bool object_only_display = false;
  std::vector<PointRect> panel_rects;  // window points
  bool menu_pill_visible = false;
  PointRect menu_pill;                          // window points
  double scale_factor = 1.0;                    // physical pixels per point
  std::vector<ObjectSurfaceDraw> object_draws;  // used only in the object-only display
};

OverlayRegion compute_overlay_region(const OverlayRegionInputs& in);

// The region as plain rectangles for the window system: rounded panels and the pill polygon are
// scan-converted row by row (pixel centres), rows of equal extent merged. An empty region is
// the single pixel (0, 0)-(1, 1).
std::vector<platform::ShapeRect> region_to_shape_rects(const OverlayRegion& region);

// Applies the region (or removes it for the whole window). Logs WARN on the target
// "ostrel_runtime" when the window system refuses it. Loop thread only.
void apply_overlay_region(const platform::NativeWindow& window, const OverlayRegion& region);

}  // namespace ostrel::renderer
