// Splat files for the splat route tests.
#pragma once
#include <string>

#include <fmt/format.h>

#include "support/splat_formats.h"

namespace ostrel::test {

// An ASCII PLY of the red sphere of splats (red_sphere_points).
inline std::string red_sphere_ply(int rows = 24, int columns = 48) {
  std::string body;
  const auto points = red_sphere_points(rows, columns);
  for (const auto& p : points) body += fmt::format("{} {} {} 0 0 0 255 0 0\n", p[0], p[1], p[2]);
  return fmt::format(
             "ply\nformat ascii 1.0\nelement vertex {}\nproperty float x\nproperty float y\nproperty float "
             "z\n"
             "property float scale_0\nproperty float scale_1\nproperty float scale_2\nproperty uchar red\n"
             "property uchar green\nproperty uchar blue\nend_header\n",
             points.size()) +
         body;
}

}  // namespace ostrel::test
