// The wizard's model and its geometry: surfaces described in physical terms become the four
// corners a profile stores. All arithmetic is single precision, as the renderer's is.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/json.h"
#include "util/text.h"
#include "wizard/wizard.h"

namespace ostrel::wizard {
namespace {

using profile::Point3;

constexpr float kDegToRad = 0.017453292f;

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
V3 normalized(V3 a) {
  const float len = length(a);
  return {a.x / len, a.y / len, a.z / len};
}
Point3 p(V3 a) { return {a.x, a.y, a.z}; }

// Rounds a JSON number to the nearest 32-bit float, overflowing to infinity like a hardware
// conversion would (a plain cast of an out-of-range double is undefined).
float to_f32(double d) {
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX plus half an ulp
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

nlohmann::json f32_or_null(std::optional<float> v) { return v ? json::f32_value(*v) : nullptr; }

std::optional<float> number_at(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return to_f32(it->get<double>());
}

}  // namespace

void compute_surface_corners(std::vector<WizardSurface>& surfaces, std::size_t index) {
  WizardSurface& s = surfaces.at(index);
  const float W = s.screen_width_m;
  const float H = s.screen_height_m;

  // The side walls hinge on the first front wall of the list, enabled or not.
  float hw = 1.0f;
  float D = 1.0f;
  for (const WizardSurface& f : surfaces) {
    if (f.role == SurfaceRole::FrontWall) {
      hw = f.screen_width_m * 0.5f;
      D = f.eye_to_wall_distance_m.value_or(hw);
      break;
    }
  }

  Corners& c = s.corners;
  switch (s.role) {
    case SurfaceRole::FrontWall: {
      const float d = s.eye_to_wall_distance_m.value_or(W * 0.5f);
      c = {Point3{-W / 2, H / 2, -d}, Point3{W / 2, H / 2, -d}, Point3{W / 2, -H / 2, -d},
           Point3{-W / 2, -H / 2, -d}};
      break;
    }
    case SurfaceRole::LeftWall: {
      const float a = s.angle_preset.value_or(90.0f) * kDegToRad;
      const float ox = -hw + W * std::cos(a);
      const float oz = -D + W * std::sin(a);
      c = {Point3{ox, H / 2, oz}, Point3{-hw, H / 2, -D}, Point3{-hw, -H / 2, -D}, Point3{ox, -H / 2, oz}};
      break;
    }
    case SurfaceRole::RightWall: {
      const float a = s.angle_preset.value_or(90.0f) * kDegToRad;
      const float ox = hw - W * std::cos(a);
      const float oz = -D + W * std::sin(a);
      c = {Point3{hw, H / 2, -D}, Point3{ox, H / 2, oz}, Point3{ox, -H / 2, oz}, Point3{hw, -H / 2, -D}};
      break;
    }
    case SurfaceRole::Floor: {
      const float h = s.height_offset_m.value_or(1.2f);
      c = {Point3{W / 2, -h, 0.0f}, Point3{-W / 2, -h, 0.0f}, Point3{-W / 2, -h, -H}, Point3{W / 2, -h, -H}};
      break;
    }
    case SurfaceRole::Ceiling: {
      const float h = s.height_offset_m.value_or(1.5f);
      c = {Point3{-W / 2, h, 0.0f}, Point3{W / 2, h, 0.0f}, Point3{W / 2, h, -H}, Point3{-W / 2, h, -H}};
      break;
    }
    case SurfaceRole::Custom: {
      const float yaw = s.custom_yaw.value_or(0.0f) * kDegToRad;
      const float pitch = s.custom_pitch.value_or(0.0f) * kDegToRad;
      const float d = s.custom_distance_m.value_or(2.0f);
      const V3 centre =
          V3{std::cos(pitch) * std::sin(yaw), std::sin(pitch), -std::cos(pitch) * std::cos(yaw)} * d;
      const V3 n = centre * (-1.0f / length(centre));
      V3 r = cross(V3{0.0f, 1.0f, 0.0f}, n);
      // Straight above or below the eye "up" is undefined; the screen's top then faces forward.
      if (length(r) < 1e-6f) r = cross(V3{0.0f, 0.0f, -1.0f}, n);
      r = normalized(r);
      const V3 u = normalized(cross(n, r));
      const V3 half_r = r * (W / 2);
      const V3 half_u = u * (H / 2);
      c = {p(centre - half_r + half_u), p(centre + half_r + half_u), p(centre + half_r - half_u),
           p(centre - half_r - half_u)};
      break;
    }
  }
}

void add_wizard_surface(WizardState& state, SurfaceRole role) {
  const std::size_t k = state.surfaces.size();
  WizardSurface s;
  s.surface_id = Uuid::new_v4();
  s.role = role;
  s.enabled = true;
  if (role == SurfaceRole::Floor || role == SurfaceRole::Ceiling) s.mosaic_group = "floor";
  if (role == SurfaceRole::LeftWall || role == SurfaceRole::RightWall) s.angle_preset = 90.0f;
  if (role == SurfaceRole::Floor) s.height_offset_m = 1.2f;
  if (role == SurfaceRole::Ceiling) s.height_offset_m = 1.5f;
  const std::uint32_t third = state.mosaic_width / 3;
  const std::uint64_t x = std::uint64_t{third} * k;
  s.viewport_rect = ViewportRect{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max())), 0,
      third, state.mosaic_height};
  state.surfaces.push_back(std::move(s));
  compute_surface_corners(state.surfaces, k);
  state.selected_surface = k;
}

WizardState default_wizard_state(std::uint32_t mosaic_width, std::uint32_t mosaic_height) {
  WizardState state;
  state.name = kThreeWallRoomName;
  state.mosaic_width = mosaic_width;
  state.mosaic_height = mosaic_height;
  add_wizard_surface(state, SurfaceRole::LeftWall);
  add_wizard_surface(state, SurfaceRole::FrontWall);
  add_wizard_surface(state, SurfaceRole::RightWall);
  return state;
}

nlohmann::json surface_authoring_params(const WizardSurface& s) {
  nlohmann::json out = nlohmann::json::object();
  out["screen_width_m"] = f32_or_null(s.screen_width_m);
  out["screen_height_m"] = f32_or_null(s.screen_height_m);
  out["angle_preset"] = f32_or_null(s.angle_preset);
  out["eye_to_wall_distance_m"] = f32_or_null(s.eye_to_wall_distance_m);
  out["height_offset_m"] = f32_or_null(s.height_offset_m);
  out["custom_yaw"] = f32_or_null(s.custom_yaw);
  out["custom_pitch"] = f32_or_null(s.custom_pitch);
  out["custom_distance_m"] = f32_or_null(s.custom_distance_m);
  return out;
}

void read_surface_authoring_params(const std::optional<nlohmann::json>& params, WizardSurface& s) {
  s.screen_width_m = 2.0f;
  s.screen_height_m = 1.2f;
  s.angle_preset.reset();
  s.eye_to_wall_distance_m.reset();
  s.height_offset_m.reset();
  s.custom_yaw.reset();
  s.custom_pitch.reset();
  s.custom_distance_m.reset();
  if (!params || !params->is_object()) return;
  const nlohmann::json& obj = *params;
  s.screen_width_m = number_at(obj, "screen_width_m").value_or(2.0f);
  s.screen_height_m = number_at(obj, "screen_height_m").value_or(1.2f);
  s.angle_preset = number_at(obj, "angle_preset");
  s.eye_to_wall_distance_m = number_at(obj, "eye_to_wall_distance_m");
  s.height_offset_m = number_at(obj, "height_offset_m");
  s.custom_yaw = number_at(obj, "custom_yaw");
  s.custom_pitch = number_at(obj, "custom_pitch");
  s.custom_distance_m = number_at(obj, "custom_distance_m");
}

WizardState wizard_state_from_profile(const profile::RoomProfile& profile, std::uint32_t mosaic_width,
                                      std::uint32_t mosaic_height) {
  WizardState state;
  state.name = profile.name;
  state.description = profile.description;
  state.mosaic_width = mosaic_width;
  state.mosaic_height = mosaic_height;
  for (const profile::Surface& ps : profile.surfaces) {
    WizardSurface s;
    s.surface_id = ps.surface_id;
    s.role = ps.role;
    s.enabled = ps.enabled;
    s.mosaic_group = ps.mosaic_group;
    s.viewport_rect = ps.viewport_rect;
    s.corners = ps.corners;
    read_surface_authoring_params(ps.authoring_params, s);
    state.surfaces.push_back(std::move(s));
  }
  return state;
}

std::optional<std::string> normalized_mosaic_group(const std::optional<std::string>& group) {
  if (!group) return std::nullopt;
  std::string trimmed(trim_unicode(*group));
  if (trimmed.empty() || trimmed == "main") return std::nullopt;
  return trimmed;
}

profile::RoomProfile build_profile_from_wizard(const WizardState& state) {
  profile::RoomProfile out;
  out.schema_version = 1;
  out.id = Uuid::new_v4();
  out.name = state.name;
  out.description = state.description;
  out.created_at = UtcDateTime::now();
  out.updated_at = UtcDateTime::now();
  out.forward_direction = 0.0f;
  out.reference_mosaic_width = state.mosaic_width;
  out.reference_mosaic_height = state.mosaic_height;
  out.near_plane = 0.01f;
  out.far_plane = 100.0f;
  out.touch_mapping.reset();
  for (const WizardSurface& s : state.surfaces) {
    profile::Surface ps;
    ps.surface_id = s.surface_id;
    ps.role = s.role;
    ps.enabled = s.enabled;
    ps.mosaic_group = normalized_mosaic_group(s.mosaic_group);
    ps.viewport_rect = s.viewport_rect;
    ps.corners = s.corners;
    ps.authoring_params = surface_authoring_params(s);
    out.surfaces.push_back(std::move(ps));
  }
  return out;
}

}  // namespace ostrel::wizard
