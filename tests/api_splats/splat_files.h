// Splat files for the splat route tests.
#pragma once
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace ostrel::test {

// An ASCII PLY of red splats on a sphere around the origin (rows x columns of them), big enough
// to cover the walls of a room seen from its centre.
inline std::string red_sphere_ply(int rows = 24, int columns = 48) {
  std::string body;
  int count = 0;
  for (int r = 0; r < rows; ++r) {
    const double lat = -1.45 + 2.9 * r / (rows - 1);
    for (int c = 0; c < columns; ++c) {
      const double lon = 2.0 * M_PI * c / columns;
      body += fmt::format("{} {} {} 0 0 0 255 0 0\n", 2.0 * std::cos(lat) * std::sin(lon),
                          2.0 * std::sin(lat), -2.0 * std::cos(lat) * std::cos(lon));
      ++count;
    }
  }
  return fmt::format(
             "ply\nformat ascii 1.0\nelement vertex {}\nproperty float x\nproperty float y\nproperty float "
             "z\n"
             "property float scale_0\nproperty float scale_1\nproperty float scale_2\nproperty uchar red\n"
             "property uchar green\nproperty uchar blue\nend_header\n",
             count) +
         body;
}

}  // namespace ostrel::test
