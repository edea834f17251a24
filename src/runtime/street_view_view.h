// What the Street View loaders take of the room and the view: the quality level the active
// profile's projection size asks for, and the yaw that makes the viewer face a compass heading.
#pragma once
#include <cstdint>
#include <optional>

#include "profile/profile.h"

namespace ostrel::runtime {

// The Street View quality level (0..3) for the active profile's reference mosaic width; 1920
// pixels without a profile or without an enabled surface.
std::uint8_t quality_for_profile(const std::optional<profile::RoomProfile>& profile);

// The yaw (degrees, in [-180, 180]) that makes the front of the room face compass heading
// `heading` on a panorama whose centre faces `pano_heading`: forward + pano - heading, folded.
double yaw_facing_heading(double forward_direction, double pano_heading, double heading);

}  // namespace ostrel::runtime
