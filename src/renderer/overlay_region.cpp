#include "renderer/overlay_region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.h"

namespace ostrel::renderer {

namespace {

constexpr float kMargin = 8.0f;

struct RowRun {
  std::int32_t y;
  std::int32_t x0;
  std::int32_t x1;
};

// Rows of equal extent that follow each other become one rectangle.
void merge_rows(const std::vector<RowRun>& runs, std::vector<platform::ShapeRect>& out) {
  std::size_t i = 0;
  while (i < runs.size()) {
    std::size_t j = i + 1;
    while (j < runs.size() && runs[j].x0 == runs[i].x0 && runs[j].x1 == runs[i].x1 &&
           runs[j].y == runs[j - 1].y + 1) {
      ++j;
    }
    out.push_back({runs[i].x0, runs[i].y, runs[i].x1, runs[j - 1].y + 1});
    i = j;
  }
}

void rasterize_round_rect(const PixelRect& r, std::int32_t corner, std::vector<platform::ShapeRect>& out) {
  const double w = static_cast<double>(r.right) - r.left;
  const double h = static_cast<double>(r.bottom) - r.top;
  const double rx = std::min<double>(corner, w) / 2.0;
  const double ry = std::min<double>(corner, h) / 2.0;
  std::vector<RowRun> runs;
  for (std::int64_t y = r.top; y < r.bottom; ++y) {
    const double cy = static_cast<double>(y) + 0.5;
    double d = 0.0;
    if (cy < r.top + ry) {
      d = r.top + ry - cy;
    } else if (cy > r.bottom - ry) {
      d = cy - (r.bottom - ry);
    }
    double inset = 0.0;
    if (d > 0.0 && ry > 0.0) {
      const double q = d / ry;
      inset = rx * (1.0 - std::sqrt(std::max(0.0, 1.0 - q * q)));
    }
    const std::int32_t x0 = saturate_i32(std::round(r.left + inset));
    const std::int32_t x1 = saturate_i32(std::round(r.right - inset));
    if (x1 > x0) runs.push_back({static_cast<std::int32_t>(y), x0, x1});
  }
  merge_rows(runs, out);
}

// Even-odd fill of a closed polygon, sampled at pixel centres.
void rasterize_polygon(std::span<const PixelPoint> pts, std::vector<platform::ShapeRect>& out) {
  if (pts.size() < 3) return;
  std::int32_t min_y = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_y = std::numeric_limits<std::int32_t>::min();
  for (const PixelPoint& p : pts) {
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // One list of runs per distinct span index, so that rows with two spans still merge.
  std::vector<std::vector<RowRun>> runs_by_slot;
  std::vector<double> xs;
  for (std::int64_t y = min_y; y < max_y; ++y) {
    const double cy = static_cast<double>(y) + 0.5;
    xs.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const PixelPoint& p = pts[i];
      const PixelPoint& q = pts[(i + 1) % pts.size()];
      if ((p.y <= cy && cy < q.y) || (q.y <= cy && cy < p.y)) {
        xs.push_back(p.x + (cy - p.y) / (static_cast<double>(q.y) - p.y) * (static_cast<double>(q.x) - p.x));
      }
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      const std::int32_t x0 = saturate_i32(std::round(xs[k]));
      const std::int32_t x1 = saturate_i32(std::round(xs[k + 1]));
      if (x1 <= x0) continue;
      if (runs_by_slot.size() <= k / 2) runs_by_slot.resize(k / 2 + 1);
      runs_by_slot[k / 2].push_back({static_cast<std::int32_t>(y), x0, x1});
    }
  }
  for (const auto& runs : runs_by_slot) merge_rows(runs, out);
}

}  // namespace

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

void rasterize_triangle_spans(RowSpans& spans, const PixelRect& clip, const SpanTriangle& tri) {
  float min_x = std::min({tri[0].x, tri[1].x, tri[2].x});
  float max_x = std::max({tri[0].x, tri[1].x, tri[2].x});
  float min_y = std::min({tri[0].y, tri[1].y, tri[2].y});
  float max_y = std::max({tri[0].y, tri[1].y, tri[2].y});
  for (const WindowPoint& p : tri) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  }
  if (static_cast<float>(clip.left) > max_x || min_x > static_cast<float>(clip.right) ||
      static_cast<float>(clip.top) > max_y || min_y > static_cast<float>(clip.bottom)) {
    return;
  }
  std::int32_t ys = saturate_i32(std::max(std::floor(min_y) - kMargin, static_cast<float>(clip.top)));
  ys &= ~std::int32_t{3};
  const std::int32_t ye = saturate_i32(std::min(std::ceil(max_y) + kMargin, static_cast<float>(clip.bottom)));
  if (ys >= ye) return;

  std::array<float, 3> crossings{};
  for (std::int64_t band = ys; band < ye; band += kBandRows) {
    float y;
    if (max_y - min_y > 0.002f) {
      y = std::min(max_y - 0.001f, std::max(min_y + 0.001f, static_cast<float>(band) + 2.0f));
    } else {
      y = (min_y + max_y) / 2.0f;
    }
    std::size_t n = 0;
    for (std::size_t e = 0; e < 3; ++e) {
      const WindowPoint& p = tri[e];
      const WindowPoint& q = tri[(e + 1) % 3];
      if ((p.y <= y && y < q.y) || (q.y <= y && y < p.y)) {
        crossings[n++] = p.x + (y - p.y) / (q.y - p.y) * (q.x - p.x);
      }
    }
    if (n < 2) continue;
    // Only the outermost crossings matter: the first and last after sorting.
    float first = crossings[0];
    float last = crossings[0];
    for (std::size_t k = 1; k < n; ++k) {
      first = std::min(first, crossings[k]);
      last = std::max(last, crossings[k]);
    }
    const std::int32_t start = std::max(saturate_i32(std::floor(first) - kMargin), clip.left);
    const std::int32_t end = std::min(saturate_i32(std::ceil(last) + kMargin), clip.right);
    if (end > start) {
      const auto row = static_cast<std::int32_t>(std::max<std::int64_t>(band, clip.top));
      spans[row].push_back({start, end});
    }
  }
}

std::vector<PixelRect> spans_to_rects(const RowSpans& spans, std::size_t max_rects) {
  std::vector<PixelRect> out;
  std::vector<RowSpan> row_spans;
  for (const auto& [row, list] : spans) {
    row_spans = list;
    std::stable_sort(row_spans.begin(), row_spans.end(),
                     [](const RowSpan& a, const RowSpan& b) { return a.start < b.start; });
    std::optional<RowSpan> cur;
    const std::int32_t bottom = saturate_i32(static_cast<double>(row) + kBandRows);
    auto emit = [&](const RowSpan& s) {
      if (out.size() < max_rects) out.push_back({s.start, row, s.end, bottom});
    };
    for (const RowSpan& s : row_spans) {
      if (s.end <= s.start) continue;
      if (cur && static_cast<std::int64_t>(s.start) <= static_cast<std::int64_t>(cur->end) + 1) {
        cur->end = std::max(cur->end, s.end);
      } else {
        if (cur) emit(*cur);
        cur = s;
      }
    }
    if (cur) emit(*cur);
    if (out.size() >= max_rects) break;
  }
  return out;
}

std::int32_t panel_corner_size(float scale) {
  const float r = std::round(18.0f * scale);
  return std::clamp(saturate_i32(r), 8, 48);
}

std::optional<PixelRect> scaled_pixel_rect(const PointRect& r, float s) {
  PixelRect p{saturate_i32(std::floor(r.min_x * s)), saturate_i32(std::floor(r.min_y * s)),
              saturate_i32(std::ceil(r.max_x * s)), saturate_i32(std::ceil(r.max_y * s))};
  if (p.right <= p.left || p.bottom <= p.top) return std::nullopt;
  return p;
}

std::array<PixelPoint, 35> menu_pill_polygon(const PixelRect& r) {
  std::array<PixelPoint, 35> pts{};
  const float h2 = (static_cast<float>(r.bottom) - static_cast<float>(r.top)) * 0.5f;
  const float yc = static_cast<float>(r.top) + h2;
  pts[0] = {r.left, r.top};
  for (int i = 0; i <= 32; ++i) {
    const float a = static_cast<float>(i) * 0.03125f * 3.1415927f - 1.5707964f;
    pts[static_cast<std::size_t>(i) + 1] = {
        saturate_i32(std::round(static_cast<float>(r.left) + h2 * std::cos(a))),
        saturate_i32(std::round(yc + h2 * std::sin(a)))};
  }
  pts[34] = {r.left, r.bottom};
  return pts;
}

std::size_t triangle_sample_step(std::size_t n) {
  return std::max<std::size_t>(1, (n + kMaxSilhouetteTriangles - 1) / kMaxSilhouetteTriangles);
}

PixelRect viewport_clip_rect(const ViewportPx& vp) {
  return {saturate_i32(std::floor(vp.x)), saturate_i32(std::floor(vp.y)),
          saturate_i32(std::ceil(vp.x + vp.w)), saturate_i32(std::ceil(vp.y + vp.h))};
}

std::optional<WindowPoint> project_to_window(const RegionMat4& m, float x, float y, float z,
                                             const ViewportPx& vp) {
  const float cx = m[0] * x + m[4] * y + m[8] * z + m[12];
  const float cy = m[1] * x + m[5] * y + m[9] * z + m[13];
  const float cw = m[3] * x + m[7] * y + m[11] * z + m[15];
  if (!(cw > 0.001f)) return std::nullopt;
  const float nx = cx / cw;
  const float ny = cy / cw;
  return WindowPoint{vp.x + (nx * 0.5f + 0.5f) * vp.w, vp.y + (0.5f - ny * 0.5f) * vp.h};
}

RegionMesh fallback_cube_mesh() {
  static const std::array<float, 24> kPositions = {
      -0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
      -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f,
  };
  static const std::array<std::uint32_t, 36> kIndices = {
      0, 2, 1, 0, 3, 2,  // back (-z)
      4, 5, 6, 4, 6, 7,  // front (+z)
      0, 4, 7, 0, 7, 3,  // left (-x)
      1, 2, 6, 1, 6, 5,  // right (+x)
      3, 7, 6, 3, 6, 2,  // top (+y)
      0, 1, 5, 0, 5, 4,  // bottom (-y)
  };
  return {kPositions, kIndices};
}

void add_mesh_spans(RowSpans& spans, const RegionMat4& mvp, const ViewportPx& vp,
                    const std::optional<RegionMesh>& mesh) {
  RegionMesh m = fallback_cube_mesh();
  if (mesh && mesh->positions.size() / 3 >= 3 && mesh->indices.size() >= 3) m = *mesh;
  const PixelRect clip = viewport_clip_rect(vp);
  const std::size_t vertex_count = m.positions.size() / 3;
  const std::size_t n = m.indices.size() / 3;
  const std::size_t step = triangle_sample_step(n);
  for (std::size_t t = 0; t < n; t += step) {
    const std::size_t base = t * 3;
    if (base + 2 >= m.indices.size()) break;
    SpanTriangle tri{};
    bool ok = true;
    for (std::size_t k = 0; k < 3 && ok; ++k) {
      const std::uint32_t idx = m.indices[base + k];
      if (idx >= vertex_count) {
        ok = false;
        break;
      }
      const auto p = project_to_window(mvp, m.positions[idx * 3], m.positions[idx * 3 + 1],
                                       m.positions[idx * 3 + 2], vp);
      if (!p) {
        ok = false;
        break;
      }
      tri[k] = *p;
    }
    if (ok) rasterize_triangle_spans(spans, clip, tri);
  }
}

bool is_object_only_display(bool any_visible_object, bool environment_shown,
                            bool content_none_or_test_pattern) {
  return any_visible_object && !environment_shown && content_none_or_test_pattern;
}

OverlayRegion compute_overlay_region(const OverlayRegionInputs& in) {
  OverlayRegion region;
  const bool shaped = !in.projection_visible || in.object_only_display;
  if (!shaped) return region;
  region.whole_window = false;
  if (in.projection_visible && in.object_only_display) {
    RowSpans spans;
    for (const ObjectSurfaceDraw& d : in.object_draws) add_mesh_spans(spans, d.mvp, d.viewport, d.mesh);
    region.span_rects = spans_to_rects(spans);
  }
  const auto s = static_cast<float>(in.scale_factor);
  region.corner_size = panel_corner_size(s);
  for (const PointRect& p : in.panel_rects) {
    if (auto r = scaled_pixel_rect(p, s)) region.panels.push_back(*r);
  }
  if (in.menu_pill_visible) {
    if (auto r = scaled_pixel_rect(in.menu_pill, s)) region.pill = menu_pill_polygon(*r);
  }
  return region;
}

std::vector<platform::ShapeRect> region_to_shape_rects(const OverlayRegion& region) {
  std::vector<platform::ShapeRect> out;
  for (const PixelRect& r : region.span_rects) {
    if (r.right > r.left && r.bottom > r.top) out.push_back({r.left, r.top, r.right, r.bottom});
  }
  for (const PixelRect& r : region.panels) rasterize_round_rect(r, region.corner_size, out);
  if (region.pill) rasterize_polygon(*region.pill, out);
  // Nothing to hit: keep a single pixel so the region is never the window's default shape.
  if (out.empty()) out.push_back({0, 0, 1, 1});
  return out;
}

void apply_overlay_region(const platform::NativeWindow& window, const OverlayRegion& region) {
  if (!window.is_x11()) return;
  expected<void, std::string> r;
  if (region.whole_window) {
    r = platform::clear_window_input_shape(window);
  } else {
    const auto rects = region_to_shape_rects(region);
    r = platform::set_window_input_shape(window, rects);
  }
  if (!r) log::warn("ostrel_runtime", "SetWindowRgn failed while applying Ostrel shaped overlay region");
}

}  // namespace ostrel::renderer
