// Role texts, the profile list entry, the mosaic size and the projection-mapping summary.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/json.h"
#include "profile/profile.h"

namespace ostrel::profile {
namespace {

struct RoleTexts {
  SurfaceRole role;
  std::string_view file;
  std::string_view display;
};
constexpr RoleTexts kRoles[] = {
    {SurfaceRole::LeftWall, "left_wall", "LeftWall"},    {SurfaceRole::FrontWall, "front_wall", "FrontWall"},
    {SurfaceRole::RightWall, "right_wall", "RightWall"}, {SurfaceRole::Floor, "floor", "Floor"},
    {SurfaceRole::Ceiling, "ceiling", "Ceiling"},        {SurfaceRole::Custom, "custom", "Custom"},
};

nlohmann::json corner_object(const Corners& c) {
  auto point = [](const Point3& p) {
    return nlohmann::json{
        {"x", json::f32_value(p[0])}, {"y", json::f32_value(p[1])}, {"z", json::f32_value(p[2])}};
  };
  return nlohmann::json{{"top_left", point(c[kTopLeft])},
                        {"top_right", point(c[kTopRight])},
                        {"bottom_right", point(c[kBottomRight])},
                        {"bottom_left", point(c[kBottomLeft])}};
}

nlohmann::json insets_object(const EdgeInsets& e) {
  return nlohmann::json{{"top", e.top}, {"right", e.right}, {"bottom", e.bottom}, {"left", e.left}};
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string_view surface_role_file_text(SurfaceRole role) {
  for (const auto& r : kRoles)
    if (r.role == role) return r.file;
  return "custom";
}

std::string_view surface_role_display_text(SurfaceRole role) {
  for (const auto& r : kRoles)
    if (r.role == role) return r.display;
  return "Custom";
}

std::optional<SurfaceRole> surface_role_from_file_text(std::string_view text) {
  for (const auto& r : kRoles)
    if (r.file == text) return r.role;
  return std::nullopt;
}

RoomProfileSummary summarize_profile(const RoomProfile& profile) {
  return RoomProfileSummary{profile.id, profile.name, profile.surfaces.size(), profile.created_at,
                            profile.updated_at};
}

nlohmann::ordered_json summary_to_json(const RoomProfileSummary& s) {
  auto date = [](const std::optional<UtcDateTime>& t) -> nlohmann::ordered_json {
    if (!t) return nullptr;
    return format_rfc3339(*t);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.id.to_string();
  out["name"] = s.name;
  out["surface_count"] = s.surface_count;
  out["created_at"] = date(s.created_at);
  out["updated_at"] = date(s.updated_at);
  return out;
}

std::optional<MosaicSize> enabled_viewports_extent(const RoomProfile& profile) {
  bool any_enabled = false;
  std::uint64_t width = 0, height = 0;
  for (const Surface& s : profile.surfaces) {
    if (!s.enabled) continue;
    any_enabled = true;
    width = std::max(width, std::uint64_t{s.viewport_rect.x} + s.viewport_rect.w);
    height = std::max(height, std::uint64_t{s.viewport_rect.y} + s.viewport_rect.h);
  }
  if (!any_enabled) return std::nullopt;
  return MosaicSize{saturate_u32(width), saturate_u32(height)};
}

MosaicSize reference_mosaic_size(const RoomProfile* profile) {
  if (profile == nullptr) return MosaicSize{};
  if (profile->reference_mosaic_width != 0 && profile->reference_mosaic_height != 0)
    return MosaicSize{profile->reference_mosaic_width, profile->reference_mosaic_height};
  return enabled_viewports_extent(*profile).value_or(MosaicSize{});
}

nlohmann::json profile_mapping_summary(const RoomProfile& profile, float eye_level_offset_m) {
  constexpr float kF32Epsilon = 1.1920929e-7f;
  const bool adjust = std::fabs(eye_level_offset_m) > kF32Epsilon;
  nlohmann::json surfaces = nlohmann::json::array();
  std::size_t enabled = 0;
  for (const Surface& s : profile.surfaces) {
    enabled += s.enabled ? 1 : 0;
    Corners adjusted = s.corners;
    // Floors and ceilings stay put; every other surface moves against the eye-level offset,
    // exactly as the renderer does before it projects.
    if (adjust && s.role != SurfaceRole::Floor && s.role != SurfaceRole::Ceiling) {
      for (Point3& p : adjusted) p[1] -= eye_level_offset_m;
    }
    nlohmann::json item = nlohmann::json::object();
    item["surface_id"] = s.surface_id.to_string();
    item["role"] = std::string(surface_role_display_text(s.role));
    item["enabled"] = s.enabled;
    item["mosaic_group"] = s.mosaic_group ? nlohmann::json(*s.mosaic_group) : nlohmann::json(nullptr);
    item["viewport_rect"] = nlohmann::json{{"x", s.viewport_rect.x},
                                           {"y", s.viewport_rect.y},
                                           {"w", s.viewport_rect.w},
                                           {"h", s.viewport_rect.h}};
    item["original_corners"] = corner_object(s.corners);
    item["corners"] = corner_object(s.corners);
    item["renderer_adjusted_corners"] = corner_object(adjusted);
    item["bezel_compensation"] = insets_object(s.bezel_compensation);
    item["overscan"] = insets_object(s.overscan);
    surfaces.push_back(std::move(item));
  }
  nlohmann::json out = nlohmann::json::object();
  out["profile_id"] = profile.id.to_string();
  out["profile_name"] = profile.name;
  out["forward_direction"] = json::f32_value(profile.forward_direction);
  out["reference_mosaic"] =
      nlohmann::json{{"width", profile.reference_mosaic_width}, {"height", profile.reference_mosaic_height}};
  out["near_plane"] = json::f32_value(profile.near_plane);
  out["far_plane"] = json::f32_value(profile.far_plane);
  out["eye_level_offset_m"] = json::f32_value(eye_level_offset_m);
  out["surface_count"] = profile.surfaces.size();
  out["enabled_surface_count"] = enabled;
  out["surfaces"] = std::move(surfaces);
  return out;
}

}  // namespace ostrel::profile
