// Window points of a part of the room's reference mosaic, for the operator panels that sit over
// one surface (the loading screen, the pinned map).
#pragma once
#include <optional>

#include "profile/profile.h"

namespace ostrel::runtime::operator_window {

// A rectangle of window points.
struct ScreenRect {
  float min_x = 0.f;
  float min_y = 0.f;
  float max_x = 0.f;
  float max_y = 0.f;
  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
  bool operator==(const ScreenRect&) const = default;
};

// The window area that shows `rect` of the mosaic when the mosaic is stretched over `screen`:
// each axis divides by the larger of the stored reference size and the enabled surfaces'
// largest extent (1 when both are 0). None without a profile.
std::optional<ScreenRect> mosaic_rect_to_screen(const profile::RoomProfile* profile,
                                                const profile::ViewportRect& rect, const ScreenRect& screen);

}  // namespace ostrel::runtime::operator_window
