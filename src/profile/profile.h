// Room profiles: the record of one projection room (surfaces, corners in metres, viewports,
// insets, touch mapping), its file format, validation, storage, listing, mosaic size and the
// projection-mapping diagnostics record. Other areas include only this header.
//
// Room space: metres, right-handed, +x to the viewer's right, +y up, -z straight ahead, the
// viewer's eye at the origin. A surface's corners are always TL, TR, BR, BL as seen from the eye.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/expected.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::profile {

// ---- Records ------------------------------------------------------------------------------------

// What kind of surface; the order is the declared one (LeftWall = 0 ... Custom = 5).
enum class SurfaceRole : std::uint8_t { LeftWall, FrontWall, RightWall, Floor, Ceiling, Custom };

// "left_wall", "front_wall", "right_wall", "floor", "ceiling", "custom".
std::string_view surface_role_file_text(SurfaceRole role);
// "LeftWall", "FrontWall", "RightWall", "Floor", "Ceiling", "Custom".
std::string_view surface_role_display_text(SurfaceRole role);
// Exact, case-sensitive match of the file text.
std::optional<SurfaceRole> surface_role_from_file_text(std::string_view text);

// Pixel rectangle on the projection canvas, origin at the canvas's top-left corner.
struct ViewportRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const ViewportRect&) const = default;
};

// Per-edge insets in pixels (bezel compensation, overscan).
struct EdgeInsets {
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t left = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// How touch input maps onto the projection.
struct TouchMapping {
  bool enabled = true;
  std::optional<ViewportRect> region;
  bool operator==(const TouchMapping&) const = default;
};

// A point in room space, metres: {x, y, z}.
using Point3 = std::array<float, 3>;
// TL, TR, BR, BL.
using Corners = std::array<Point3, 4>;
inline constexpr std::size_t kTopLeft = 0;
inline constexpr std::size_t kTopRight = 1;
inline constexpr std::size_t kBottomRight = 2;
inline constexpr std::size_t kBottomLeft = 3;

// One projection surface. Members are in file order.
struct Surface {
  Uuid surface_id;
  SurfaceRole role = SurfaceRole::FrontWall;
  bool enabled = true;                      // a disabled surface is neither validated nor drawn
  std::optional<std::string> mosaic_group;  // wizard grouping label only
  ViewportRect viewport_rect;
  Corners corners{};
  // The wizard's authoring inputs, carried verbatim; nullopt = absent (JSON null on disk).
  std::optional<nlohmann::json> authoring_params;
  EdgeInsets bezel_compensation;
  EdgeInsets overscan;
  bool operator==(const Surface&) const = default;
};

inline constexpr std::uint32_t kMaxSchemaVersion = 1;

// One room. A plain value: copies are deep, nothing edits a loaded profile in place.
struct RoomProfile {
  std::uint32_t schema_version = kMaxSchemaVersion;
  Uuid id;
  std::string name;
  std::string description;
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> updated_at;
  float forward_direction = 0.0f;             // degrees, base heading added to the view yaw
  std::uint32_t reference_mosaic_width = 0;   // canvas pixels, 0 = not given
  std::uint32_t reference_mosaic_height = 0;  // canvas pixels, 0 = not given
  float near_plane = 0.01f;                   // metres
  float far_plane = 100.0f;                   // metres
  std::optional<TouchMapping> touch_mapping;
  std::vector<Surface> surfaces;  // in this order everywhere (validation, rendering, listing)

  RoomProfile clone() const { return *this; }
  bool operator==(const RoomProfile&) const = default;
};

// ---- File format ---------------------------------------------------------------------------------

// Reads profile text (strict: duplicate keys fail; unknown keys are skipped; records may also be
// given as positional arrays). Does not validate. The error text is the JSON reader's message
// with its line and column.
[[nodiscard]] expected<RoomProfile, std::string> parse_room_profile(std::string_view text);

// The profile file text: declared key order, two-space pretty print, `mosaic_group` left out
// when absent, 32-bit floats in their shortest form, no trailing newline.
std::string write_room_profile_text(const RoomProfile& profile);

// The generic JSON value of a profile for the control API: keys in ascending byte order at
// every level, 32-bit floats widened to 64-bit (0.01 shows as 0.009999999776482582).
nlohmann::json profile_to_json(const RoomProfile& profile);

// ---- Validation ----------------------------------------------------------------------------------

// Success, or the text of the first failing rule. Pure; callable from any thread.
[[nodiscard]] expected<void, std::string> validate_profile(const RoomProfile& profile);

// ---- Storage and listing ---------------------------------------------------------------------------

// Reads, parses, checks the schema version, validates, and records the "profile_load"
// projection-mapping event. The file name is not compared with the profile's id.
// Called from any thread.
[[nodiscard]] expected<RoomProfile, std::string> load_room_profile(const std::filesystem::path& path);

// `<profiles_dir>/<id>.json` with the 36-character lower-case id text.
std::filesystem::path profile_file_path(const std::filesystem::path& profiles_dir, const Uuid& id);

// Writes the profile file text to `path` (parent folders created), through a temporary file in
// the same folder that is renamed over the target. The error is the operating system's text.
[[nodiscard]] expected<void, std::string> write_room_profile_file(const std::filesystem::path& path,
                                                                  const RoomProfile& profile);

// One entry of the profile list.
struct RoomProfileSummary {
  Uuid id;
  std::string name;
  std::size_t surface_count = 0;  // disabled surfaces included
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> updated_at;
  bool operator==(const RoomProfileSummary&) const = default;
};

RoomProfileSummary summarize_profile(const RoomProfile& profile);

// The list entry as a JSON object with keys in the order id, name, surface_count, created_at,
// updated_at (dates as RFC 3339 UTC text or null).
nlohmann::ordered_json summary_to_json(const RoomProfileSummary& summary);

// Every `*.json` file of the folder that loads, in listing order. Never fails: an unlistable
// folder gives an empty list, an invalid file a WARN "Skipping invalid profile {}: {}".
std::vector<RoomProfileSummary> load_profiles_dir(const std::filesystem::path& folder);

// ---- Mosaic size ------------------------------------------------------------------------------------

struct MosaicSize {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const MosaicSize&) const = default;
};

// The largest right and bottom edges of the enabled viewports, none when no surface is enabled;
// an edge past 32 bits is given as the largest 32-bit value.
std::optional<MosaicSize> enabled_viewports_extent(const RoomProfile& profile);

// The canvas size a profile implies: the stored reference size when both values are non-zero,
// else the largest right and bottom edges of the enabled viewports; 1920 x 1080 without a
// profile or without an enabled surface.
MosaicSize reference_mosaic_size(const RoomProfile* profile);
inline MosaicSize reference_mosaic_size(const std::optional<RoomProfile>& profile) {
  return reference_mosaic_size(profile ? &*profile : nullptr);
}

// ---- Projection-mapping diagnostics --------------------------------------------------------------

// The full mapping of a profile as a generic JSON object (planes, mosaic, each surface's
// viewport, stored corners and the corners after the eye-level adjustment). Never fails.
nlohmann::json profile_mapping_summary(const RoomProfile& profile, float eye_level_offset_m);

// Records a "projection_mapping" diagnostics event named after the context ("profile_load",
// "profile_save", "wizard_save_apply", "wizard_preview_apply", "renderer_update_profile",
// "renderer_new_window", "renderer_new_offscreen"). Without a path, `path` is "<memory>".
// Called from any thread; never fails.
void record_projection_mapping(const RoomProfile& profile, std::string_view context, float eye_level_offset_m,
                               const std::optional<std::filesystem::path>& source_path);

// ---- Built-in room ------------------------------------------------------------------------------------

}  // namespace ostrel::profile
