#include "operator/mosaic_rect.h"

#include <algorithm>

namespace ostrel::runtime::operator_window {

std::optional<ScreenRect> mosaic_rect_to_screen(const profile::RoomProfile* profile,
                                                const profile::ViewportRect& rect, const ScreenRect& screen) {
  if (!profile) return std::nullopt;
  // The larger of the stored canvas and the enabled viewports' extent divides, on each axis.
  const auto extent = profile::enabled_viewports_extent(*profile).value_or(profile::MosaicSize{0, 0});
  std::uint32_t div_x = std::max(profile->reference_mosaic_width, extent.width);
  std::uint32_t div_y = std::max(profile->reference_mosaic_height, extent.height);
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
