#include "main/operator/mosaic_rect.h"

#include <algorithm>

namespace ostrel::runtime::operator_window {

std::optional<ScreenRect> mosaic_rect_to_screen(const profile::RoomProfile* profile,
                                                const profile::ViewportRect& rect, const ScreenRect& screen) {
  if (!profile) return std::nullopt;
  // Unsigned 32-bit arithmetic throughout, as the stored rectangles are.
  std::uint32_t extent_x = 0, extent_y = 0;
  for (const auto& s : profile->surfaces) {
    if (!s.enabled) continue;
    extent_x = std::max(extent_x, s.viewport_rect.x + s.viewport_rect.w);
    extent_y = std::max(extent_y, s.viewport_rect.y + s.viewport_rect.h);
  }
  std::uint32_t div_x = std::max(profile->reference_mosaic_width, extent_x);
  std::uint32_t div_y = std::max(profile->reference_mosaic_height, extent_y);
  if (div_x == 0) div_x = 1;
  if (div_y == 0) div_y = 1;
  const float sx = screen.width() / static_cast<float>(div_x);
  const float sy = screen.height() / static_cast<float>(div_y);
  ScreenRect out;
  out.min_x = screen.min_x + static_cast<float>(rect.x) * sx;
  out.min_y = screen.min_y + static_cast<float>(rect.y) * sy;
  out.max_x = out.min_x + static_cast<float>(rect.w) * sx;
  out.max_y = out.min_y + static_cast<float>(rect.h) * sy;
  return out;
}

}  // namespace ostrel::runtime::operator_window
