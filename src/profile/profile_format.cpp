// The profile file format: record descriptions for the reader and both writers.
#include "json/codecs.h"
#include "json/json.h"
#include "profile/profile.h"

namespace ostrel::json {

using namespace ostrel::profile;

template <>
struct Describe<SurfaceRole> {
  static const Enum<SurfaceRole>& enumeration() {
    static const auto e = make_enum<SurfaceRole>("SurfaceRole", {
                                                                    {"left_wall", SurfaceRole::LeftWall},
                                                                    {"front_wall", SurfaceRole::FrontWall},
                                                                    {"right_wall", SurfaceRole::RightWall},
                                                                    {"floor", SurfaceRole::Floor},
                                                                    {"ceiling", SurfaceRole::Ceiling},
                                                                    {"custom", SurfaceRole::Custom},
                                                                });
    return e;
  }
};

template <>
struct Describe<ViewportRect> {
  static const Record<ViewportRect>& record() {
    static const auto r = make_record<ViewportRect>("ViewportRect", {
                                                                        field<&ViewportRect::x>("x"),
                                                                        field<&ViewportRect::y>("y"),
                                                                        field<&ViewportRect::w>("w"),
                                                                        field<&ViewportRect::h>("h"),
                                                                    });
    return r;
  }
};

template <>
struct Describe<EdgeInsets> {
  static const Record<EdgeInsets>& record() {
    static const auto r =
        make_record<EdgeInsets>("EdgeInsets", {
                                                  field<&EdgeInsets::top>("top", defaulted),
                                                  field<&EdgeInsets::right>("right", defaulted),
                                                  field<&EdgeInsets::bottom>("bottom", defaulted),
                                                  field<&EdgeInsets::left>("left", defaulted),
                                              });
    return r;
  }
};

template <>
struct Describe<TouchMapping> {
  static const Record<TouchMapping>& record() {
    static const auto r =
        make_record<TouchMapping>("TouchMapping", {
                                                      field<&TouchMapping::enabled>("enabled", defaulted),
                                                      field<&TouchMapping::region>("region", defaulted),
                                                  });
    return r;
  }
};

template <>
struct Describe<Surface> {
  static const Record<Surface>& record() {
    static const auto r = make_record<Surface>(
        "Surface",
        {
            field<&Surface::surface_id>("surface_id"),
            field<&Surface::role>("role"),
            field<&Surface::enabled>("enabled", defaulted),
            // Never written as null: a surface without a group has no such key.
            field<&Surface::mosaic_group>("mosaic_group", defaulted,
                                          [](const Surface& s) { return !s.mosaic_group.has_value(); }),
            field<&Surface::viewport_rect>("viewport_rect"),
            field<&Surface::corners>("corners"),
            field<&Surface::authoring_params>("authoring_params", defaulted),
            field<&Surface::bezel_compensation>("bezel_compensation", defaulted),
            field<&Surface::overscan>("overscan", defaulted),
        });
    return r;
  }
};

template <>
struct Describe<RoomProfile> {
  static const Record<RoomProfile>& record() {
    static const auto r = make_record<RoomProfile>(
        "RoomProfile", {
                           field<&RoomProfile::schema_version>("schema_version"),
                           field<&RoomProfile::id>("id"),
                           field<&RoomProfile::name>("name"),
                           field<&RoomProfile::description>("description", defaulted),
                           field<&RoomProfile::created_at>("created_at", defaulted),
                           field<&RoomProfile::updated_at>("updated_at", defaulted),
                           field<&RoomProfile::forward_direction>("forward_direction", defaulted),
                           field<&RoomProfile::reference_mosaic_width>("reference_mosaic_width", defaulted),
                           field<&RoomProfile::reference_mosaic_height>("reference_mosaic_height", defaulted),
                           field<&RoomProfile::near_plane>("near_plane", defaulted),
                           field<&RoomProfile::far_plane>("far_plane", defaulted),
                           field<&RoomProfile::touch_mapping>("touch_mapping", defaulted),
                           field<&RoomProfile::surfaces>("surfaces"),
                       });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::profile {

expected<RoomProfile, std::string> parse_room_profile(std::string_view text) {
  auto r = json::from_str<RoomProfile>(text);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

std::string write_room_profile_text(const RoomProfile& profile) { return json::to_text(profile); }

nlohmann::json profile_to_json(const RoomProfile& profile) { return json::to_value(profile); }

}  // namespace ostrel::profile
