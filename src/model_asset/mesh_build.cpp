// The helpers every importer shares: the file extension rule, positions normalised into the unit
// cube and normals computed from the faces.
#include <algorithm>
#include <cmath>

#include "model_asset/model_import.h"
#include "model_asset/vertex_lists.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::model_asset {

std::optional<std::string> model_file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return util::ascii_lower(ext);
}

void normalize_model_positions(std::vector<Vec3>& positions) {
  if (positions.empty()) return;
  Vec3 low = positions.front(), high = low;
  for (const Vec3& p : positions)
    for (std::size_t a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], p[a]);
      high[a] = std::max(high[a], p[a]);
    }
  normalize_positions_in_bounds(positions, low, high);
}

namespace {

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
float length_squared(const Vec3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

}  // namespace

std::vector<Vec3> compute_vertex_normals(const std::vector<Vec3>& positions,
                                         const std::vector<std::uint32_t>& indices) {
  std::vector<Vec3> normals(positions.size(), Vec3{0.0f, 0.0f, 0.0f});
  const std::size_t n = positions.size();
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    const std::uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
    if (i0 >= n || i1 >= n || i2 >= n) continue;
    const Vec3& p0 = positions[i0];
    const Vec3& p1 = positions[i1];
    const Vec3& p2 = positions[i2];
    const Vec3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const Vec3 e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const Vec3 face{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                    e1[0] * e2[1] - e1[1] * e2[0]};
    const float len2 = length_squared(face);
    if (!finite3(face) || !std::isfinite(len2) || len2 <= 1e-12f) continue;
    const float len = std::sqrt(len2);
    for (const std::uint32_t i : {i0, i1, i2})
      for (int a = 0; a < 3; ++a) normals[i][a] += face[a] / len;
  }
  for (Vec3& v : normals) {
    const float len2 = length_squared(v);
    if (!finite3(v) || !std::isfinite(len2) || len2 <= 1e-12f) {
      v = {0.0f, 1.0f, 0.0f};
      continue;
    }
    const float len = std::sqrt(len2);
    for (float& c : v) c /= len;
  }
  return normals;
}

}  // namespace ostrel::model_asset
