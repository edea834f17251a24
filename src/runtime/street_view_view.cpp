#include "runtime/street_view_view.h"

#include <cmath>

#include "streetview/streetview.h"

namespace ostrel::runtime {

std::uint8_t quality_for_profile(const std::optional<profile::RoomProfile>& profile) {
  return streetview::quality_for_mosaic_width(profile::reference_mosaic_size(profile).width);
}

double yaw_facing_heading(double forward_direction, double pano_heading, double heading) {
  double yaw = std::fmod(forward_direction + pano_heading - heading, 360.0);
  if (yaw > 180.0) yaw -= 360.0;
  if (yaw < -180.0) yaw += 360.0;
  return yaw;
}

}  // namespace ostrel::runtime
