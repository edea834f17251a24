// Small profiles for the profile tests.
#pragma once
#include <string>

#include "profile/profile.h"

namespace ostrel::profile::testing {

inline Uuid test_uuid(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

// A 2 m x 1 m wall straight ahead at distance `z` (negative = in front of the eye).
inline Surface front_wall(int id, float z = -2.0f, ViewportRect vp = {0, 0, 1920, 1080}) {
  Surface s;
  s.surface_id = test_uuid(id);
  s.role = SurfaceRole::FrontWall;
  s.viewport_rect = vp;
  s.corners = {Point3{-1, 0.5f, z}, Point3{1, 0.5f, z}, Point3{1, -0.5f, z}, Point3{-1, -0.5f, z}};
  return s;
}

inline Surface with_role(Surface s, SurfaceRole role) {
  s.role = role;
  return s;
}

inline RoomProfile profile_of(std::vector<Surface> surfaces) {
  RoomProfile p;
  p.id = test_uuid(200);
  p.name = "Test Room";
  p.surfaces = std::move(surfaces);
  return p;
}

}  // namespace ostrel::profile::testing
