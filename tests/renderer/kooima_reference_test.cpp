// An independent check of the surface projection: Kooima's generalised perspective projection
// computed in double precision from pa (lower left), pb (lower right), pc (upper left), the eye
// pe and the near and far distances, with the eye translation written out, for every surface
// of the default room, compared with off_axis_projection.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "profile/profile.h"
#include "renderer/projection.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

using D3 = std::array<double, 3>;
using D44 = std::array<std::array<double, 4>, 4>;

D3 operator-(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dotd(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 crossd(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
D3 unit(const D3& v) {
  const double l = std::sqrt(dotd(v, v));
  return {v[0] / l, v[1] / l, v[2] / l};
}
D44 mul(const D44& a, const D44& b) {
  D44 o{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) o[i][j] += a[i][k] * b[k][j];
  return o;
}

// Kooima 2008: frustum extents from the screen corners seen from pe, then P x M^T x T, with
// the depth row mapped to 0..1 (the clip convention of this renderer).
D44 kooima(const D3& pa, const D3& pb, const D3& pc, const D3& pe, double n, double f) {
  const D3 vr = unit(pb - pa);
  const D3 vu = unit(pc - pa);
  const D3 vn = unit(crossd(vr, vu));
  const D3 va = pa - pe;
  const D3 vb = pb - pe;
  const D3 vc = pc - pe;
  const double d = -dotd(va, vn);
  const double l = dotd(vr, va) * n / d;
  const double r = dotd(vr, vb) * n / d;
  const double b = dotd(vu, va) * n / d;
  const double t = dotd(vu, vc) * n / d;
  const D44 p{{{2 * n / (r - l), 0, (r + l) / (r - l), 0},
               {0, 2 * n / (t - b), (t + b) / (t - b), 0},
               {0, 0, f / (n - f), f * n / (n - f)},
               {0, 0, -1, 0}}};
  const D44 m{{{vr[0], vr[1], vr[2], 0}, {vu[0], vu[1], vu[2], 0}, {vn[0], vn[1], vn[2], 0}, {0, 0, 0, 1}}};
  const D44 tr{{{1, 0, 0, -pe[0]}, {0, 1, 0, -pe[1]}, {0, 0, 1, -pe[2]}, {0, 0, 0, 1}}};
  return mul(mul(p, m), tr);
}

D3 widen(const profile::Point3& p) { return {p[0], p[1], p[2]}; }

TEST(KooimaReference, DefaultRoomMatchesTheDoublePrecisionProjection) {
  const auto room = wizard::three_wall_room_profile();
  int checked = 0;
  for (const auto& s : room.surfaces) {
    if (!s.enabled) continue;
    const auto& c = s.corners;
    const D44 want = kooima(widen(c[profile::kBottomLeft]), widen(c[profile::kBottomRight]),
                            widen(c[profile::kTopLeft]), {0, 0, 0}, room.near_plane, room.far_plane);
    const auto got = off_axis_projection(c, room.near_plane, room.far_plane);
    ASSERT_TRUE(got.has_value()) << profile::surface_role_display_text(s.role);
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col)
        EXPECT_NEAR(mat4_at(*got, r, col), want[r][col], 1e-5)
            << profile::surface_role_display_text(s.role) << " row " << r << " col " << col;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace ostrel::renderer
