#include "app/projection_window.h"

#include <algorithm>
#include <limits>

#include "renderer/renderer.h"

namespace ostrel::app {

namespace {

std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

CanvasExtent canvas_extent(const profile::RoomProfile& profile) {
  bool any = false;
  std::uint64_t w = 0, h = 0;
  for (const auto& s : profile.surfaces) {
    if (!s.enabled) continue;
    any = true;
    w = std::max<std::uint64_t>(w, std::uint64_t{s.viewport_rect.x} + s.viewport_rect.w);
    h = std::max<std::uint64_t>(h, std::uint64_t{s.viewport_rect.y} + s.viewport_rect.h);
  }
  if (!any) return {};
  // A sum past the 32-bit range cannot be a real canvas; keep the largest representable size.
  const auto cap = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return {cap(w), cap(h)};
}

ProjectionBounds choose_projection_bounds(CanvasExtent canvas, std::span<const MonitorRect> monitors) {
  for (const auto& m : monitors) {
    const std::int64_t mw = std::int64_t{m.right} - m.left;
    const std::int64_t mh = std::int64_t{m.bottom} - m.top;
    if (mw < 0 || mh < 0) continue;
    if (static_cast<std::uint64_t>(mw) >= canvas.width && static_cast<std::uint64_t>(mh) >= canvas.height)
      return {m.left, m.top, static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh)};
  }
  if (monitors.empty())
    return {0, 0, std::max<std::uint32_t>(canvas.width, 1), std::max<std::uint32_t>(canvas.height, 1)};

  std::int32_t min_left = std::numeric_limits<std::int32_t>::max();
  std::int32_t min_top = std::numeric_limits<std::int32_t>::max();
  std::int32_t max_right = std::numeric_limits<std::int32_t>::min();
  std::int32_t max_bottom = std::numeric_limits<std::int32_t>::min();
  for (const auto& m : monitors) {
    const std::int32_t width = sat_i32(std::int64_t{m.right} - m.left);
    const std::int32_t height = sat_i32(std::int64_t{m.bottom} - m.top);
    min_left = std::min(min_left, m.left);
    min_top = std::min(min_top, m.top);
    max_right = std::max(max_right, sat_i32(std::int64_t{m.left} + width));
    max_bottom = std::max(max_bottom, sat_i32(std::int64_t{m.top} + height));
  }
  const std::int32_t uw = sat_i32(std::int64_t{max_right} - min_left);
  const std::int32_t uh = sat_i32(std::int64_t{max_bottom} - min_top);
  const std::uint32_t union_w = uw < 2 ? 1u : static_cast<std::uint32_t>(uw);
  const std::uint32_t union_h = uh < 2 ? 1u : static_cast<std::uint32_t>(uh);
  return {min_left, min_top, std::max(union_w, canvas.width), std::max(union_h, canvas.height)};
}

void resize_renderer(renderer::Renderer& r, std::uint32_t width, std::uint32_t height) {
  r.resize(width, height);
}

}  // namespace ostrel::app
