// The calibration wizard's model: what the operator edits (screen sizes in metres, distances,
// wall angles, heights, free positions of custom screens), the geometry that turns it into
// surface corners, and the conversions between that model and a room profile.
// Pure and single-threaded: a WizardState belongs to the thread that runs the wizard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "util/uuid.h"

namespace ostrel::wizard {

using profile::Corners;
using profile::SurfaceRole;
using profile::ViewportRect;

// One surface being edited. Absent optional parameters mean "the geometry's default".
struct WizardSurface {
  Uuid surface_id;
  SurfaceRole role = SurfaceRole::FrontWall;
  bool enabled = true;
  std::optional<std::string> mosaic_group;  // absent or "main" = the main canvas
  ViewportRect viewport_rect;
  Corners corners{};                            // TL, TR, BR, BL; output of compute_surface_corners
  float screen_width_m = 2.0f;                  // floor/ceiling: extent along x
  float screen_height_m = 1.2f;                 // floor/ceiling: depth along -z
  std::optional<float> angle_preset;            // side walls: inside angle to the front wall, degrees
  std::optional<float> eye_to_wall_distance_m;  // front wall: eye to wall plane, metres
  std::optional<float> height_offset_m;         // floor: eye above floor; ceiling: ceiling above eye
  std::optional<float> custom_yaw;              // custom: heading of the centre, degrees, + right
  std::optional<float> custom_pitch;            // custom: elevation of the centre, degrees, + up
  std::optional<float> custom_distance_m;       // custom: eye to screen centre, metres
  bool operator==(const WizardSurface&) const = default;
};

// Everything one open wizard edits.
struct WizardState {
  std::string name;  // as typed, not trimmed
  std::string description;
  std::uint32_t mosaic_width = 1920;  // canvas pixels
  std::uint32_t mosaic_height = 1080;
  std::vector<WizardSurface> surfaces;
  std::optional<std::size_t> selected_surface;
  std::string new_password;
  std::string confirm_password;
  std::optional<std::string> setup_password_hash;  // the stored hash when the wizard opened
  std::optional<std::string> error_message;
  bool operator==(const WizardState&) const = default;
};

inline constexpr const char* kThreeWallRoomName = "Three Wall Room";

// The preset "Three Wall Room": left, front and right wall tiling the mosaic.
WizardState default_wizard_state(std::uint32_t mosaic_width, std::uint32_t mosaic_height);

// Reopens a profile for editing; corners are copied, not recomputed.
WizardState wizard_state_from_profile(const profile::RoomProfile& profile, std::uint32_t mosaic_width,
                                      std::uint32_t mosaic_height);

// Appends a surface of the role with its defaults, computes its corners and selects it.
void add_wizard_surface(WizardState& state, SurfaceRole role);

// Overwrites the corners of surfaces[index] from its parameters; the first front wall of the
// list (enabled or not) is the hinge of the side walls. index must be inside the list.
void compute_surface_corners(std::vector<WizardSurface>& surfaces, std::size_t index);

// A new profile (fresh id, current time) from the state; corners are taken as they stand.
profile::RoomProfile build_profile_from_wizard(const WizardState& state);

// The in-memory first-launch profile "Three Wall Room": the wizard's default three walls on a
// 1920 x 1080 canvas (fresh ids and the current time at every call). Not saved anywhere.
profile::RoomProfile three_wall_room_profile(std::uint32_t mosaic_width = 1920,
                                             std::uint32_t mosaic_height = 1080);

// The `authoring_params` object of a surface: all eight keys, absent values as null.
nlohmann::json surface_authoring_params(const WizardSurface& surface);
// Reads width, height and the six optional parameters back into `surface`; a missing, null or
// non-object value gives 2.0 x 1.2 and no optional parameters.
void read_surface_authoring_params(const std::optional<nlohmann::json>& params, WizardSurface& surface);

// A mosaic group as stored in a profile: trimmed of Unicode white space; empty and exactly
// "main" become absent.
std::optional<std::string> normalized_mosaic_group(const std::optional<std::string>& group);

}  // namespace ostrel::wizard
