// The splat loader: reader dispatch by extension, the scene build, the typed-path test, and
// the conversions the readers share.
#include "gaussian_splat/gaussian_splat.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>

#include "gaussian_splat/readers.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {

// ---- Conversions -------------------------------------------------------------------------------

float logistic_opacity(float v) {
  const float o = 1.0f / (1.0f + std::exp(-v));
  return o > 1.0f ? 1.0f : o;
}

float scale_floor(float v) {
  if (std::isnan(v)) return kMinScale;
  return v < kMinScale ? kMinScale : v;
}

float exponential_scale(float v) { return scale_floor(std::exp(v)); }

namespace {
// A clamp by plain comparisons: a NaN passes through.
float clamp_pass_nan(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
// The larger of two values, where a NaN never wins over a number.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}
}  // namespace

float sh_dc_color(float v) { return clamp_pass_nan(0.5f + 0.2820948f * v, 0.0f, 1.0f); }

float byte_color(std::uint8_t b) { return static_cast<float>(b) / 255.0f; }

std::array<float, 4> normalize_quaternion(std::array<float, 4> q) {
  const float sq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (!(sq > kF32Epsilon)) return {0.0f, 0.0f, 0.0f, 1.0f};
  const float len = std::sqrt(sq);
  return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the mantissa up until its leading one becomes the implicit bit.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity, or NaN with its payload
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// ---- Reader dispatch -----------------------------------------------------------------------------

namespace {

// The extension by the usual path rules: after the last "." of the final component, none for
// "..", a component without ".", or one whose only "." is its first character.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (util::lossy_utf8(ext) != ext) return {};  // not valid Unicode: no extension
  return util::ascii_lower(ext);
}

struct Reader {
  std::string_view extension;
  std::string_view format;
  SplatResult<SplatList> (*read)(const std::filesystem::path&);
};

SplatResult<SplatList> read_ply_file(const std::filesystem::path& path) { return parse_splat_ply(path); }
SplatResult<SplatList> read_glb_file(const std::filesystem::path& path) {
  return parse_splat_gltf(path, GltfContainer::Glb);
}
SplatResult<SplatList> read_gltf_file(const std::filesystem::path& path) {
  return parse_splat_gltf(path, GltfContainer::Gltf);
}

// The formats this build reads. SOG and SSOG are one bundle format, and GLB and glTF one scene
// format in two containers.
constexpr Reader kReaders[] = {
    {"ply", "ply", &read_ply_file},
    {"splat", "splat", &read_plain_splat},
    {"ksplat", "ksplat", &read_ksplat},
    {"spz", "spz", &read_spz},
    {"sog", "sog", &read_sog_bundle},
    {"ssog", "sog", &read_sog_bundle},
    {"ssproj", "ssproj", &read_ssproj_project},
    {"glb", "gltf_khr_gaussian_splatting", &read_glb_file},
    {"gltf", "gltf_khr_gaussian_splatting", &read_gltf_file},
};

// Every extension a splat file may carry.
constexpr std::string_view kSplatExtensions[] = {"ply",  "spz",   "glb",    "sog",   "gltf",
                                                 "ssog", "splat", "ksplat", "ssproj"};

}  // namespace

SplatResult<std::shared_ptr<const SplatScene>> load_splat_file(const std::filesystem::path& path) {
  const std::string ext = extension_of(path);
  const Reader* reader = nullptr;
  for (const auto& r : kReaders)
    if (r.extension == ext) reader = &r;
  if (!reader) return unexpected(SplatError{fmt::format("Unsupported Gaussian splat format: .{}", ext), {}});
  auto splats = reader->read(path);
  if (!splats) return unexpected(std::move(splats.error()));
  if (splats->empty()) return unexpected(SplatError{"Gaussian splat file contains no splats", {}});
  return std::make_shared<const SplatScene>(
      build_splat_scene(util::lossy_utf8(path.string()), std::string(reader->format), *splats));
}

std::optional<std::filesystem::path> splat_extension(std::string_view text) {
  const std::filesystem::path path(util::trim_white(text));
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  const std::string ext = extension_of(path);
  for (auto known : kSplatExtensions)
    if (ext == known) return path;
  return std::nullopt;
}

// ---- Scene build ------------------------------------------------------------------------------------

namespace {

// v' = 2(u.v)u + (w^2 - u.u)v + 2w(u x v) for the unit quaternion (u, w).
Vec3 rotate(const std::array<float, 4>& q, const Vec3& v) {
  const float ux = q[0], uy = q[1], uz = q[2], w = q[3];
  const float uv = ux * v[0] + uy * v[1] + uz * v[2];
  const float uu = ux * ux + uy * uy + uz * uz;
  const Vec3 cross{uy * v[2] - uz * v[1], uz * v[0] - ux * v[2], ux * v[1] - uy * v[0]};
  const float k = w * w - uu;
  return {2.0f * uv * ux + k * v[0] + 2.0f * w * cross[0], 2.0f * uv * uy + k * v[1] + 2.0f * w * cross[1],
          2.0f * uv * uz + k * v[2] + 2.0f * w * cross[2]};
}

float xy_length(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1]); }

}  // namespace

SplatScene build_splat_scene(std::string label, std::string format, std::span<const GaussianSplat> splats) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  Vec3 lo{inf, inf, inf};
  Vec3 hi{-inf, -inf, -inf};
  for (const auto& s : splats)
    for (int a = 0; a < 3; ++a) {
      const float p = s.position[a];
      if (p < lo[a]) lo[a] = p;  // a NaN compares false and never replaces a number
      if (p > hi[a]) hi[a] = p;
    }
  const Vec3 c{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
  float extent = -inf;
  for (int a = 0; a < 3; ++a) extent = max_ignoring_nan(extent, hi[a] - lo[a]);
  const float s = 4.0f / std::max(extent, kF32Epsilon);
  const float min_m = 0.0025f / s;

  SplatScene scene;
  scene.label = std::move(label);
  scene.format = std::move(format);
  scene.splat_count = splats.size();
  scene.bounds_min = lo;
  scene.bounds_max = hi;
  scene.instances.resize(splats.size());
  for (std::size_t i = 0; i < splats.size(); ++i) {
    const auto& sp = splats[i];
    const float sx = sp.scale[0], sy = sp.scale[1], sz = sp.scale[2];
    const float m = max_ignoring_nan(max_ignoring_nan(sx, sy), sz);
    const float f = (xy_length(rotate(sp.rotation, {1.0f, 0.0f, 0.0f})) * sx +
                     xy_length(rotate(sp.rotation, {0.0f, 1.0f, 0.0f})) * sy +
                     xy_length(rotate(sp.rotation, {0.0f, 0.0f, 1.0f})) * sz) /
                    std::max(m, kF32Epsilon);
    const float r = (m > min_m ? m : min_m) * s * clamp_pass_nan(f, 0.5f, 2.0f);
    auto& out = scene.instances[i];
    out.radius = clamp_pass_nan(r, 0.0025f, 0.18f);
    out.center = {(sp.position[0] - c[0]) * s, (sp.position[1] - c[1]) * s, (sp.position[2] - c[2]) * s};
    out.color = sp.color;
  }
  return scene;
}

}  // namespace ostrel::gaussian_splat
