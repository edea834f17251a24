#include "video_stream/projection.h"

#include <array>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "json/json.h"
#include "util/ascii.h"
#include "util/log.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {
namespace {

struct ProjectionRow {
  VideoProjection projection;
  std::string_view name;
  std::string_view text_id;  // empty: none
};

constexpr std::array<ProjectionRow, 9> kProjections = {{
    {VideoProjection::Equirect, "Equirect", "equirect"},
    {VideoProjection::Eac, "Eac", "eac"},
    {VideoProjection::EacSideBySideStereo, "EacSideBySideStereo", "eac_side_by_side_stereo"},
    {VideoProjection::YoutubeMeshEacSbsRotated, "YoutubeMeshEacSbsRotated", "youtube_mesh_eac_sbs_rotated"},
    {VideoProjection::EacTopBottomStereo, "EacTopBottomStereo", "eac_top_bottom_stereo"},
    {VideoProjection::TopBottomStereo, "TopBottomStereo", "top_bottom_stereo"},
    {VideoProjection::SideBySideStereo, "SideBySideStereo", "side_by_side_stereo"},
    {VideoProjection::DualFisheye, "DualFisheye", "dual_fisheye"},
    {VideoProjection::FlatUnknown, "FlatUnknown", ""},
}};

const ProjectionRow& row_of(VideoProjection p) { return kProjections[static_cast<std::size_t>(p)]; }

// The lower-cased text, or none; an absent text contains nothing.
struct Hint {
  std::optional<std::string> text;
  explicit Hint(const std::optional<std::string>& raw) {
    if (raw) text = util::ascii_lower(*raw);
  }
  bool contains_any(std::initializer_list<std::string_view> words) const {
    if (!text) return false;
    for (auto w : words)
      if (text->find(w) != std::string::npos) return true;
    return false;
  }
};

enum class Family { None, Equirect, Eac, Fisheye };

VideoProjection resolve_family(Family family, bool sbs, bool tb) {
  switch (family) {
    case Family::Equirect:
      return sbs  ? VideoProjection::SideBySideStereo
             : tb ? VideoProjection::TopBottomStereo
                  : VideoProjection::Equirect;
    case Family::Eac:
      return sbs  ? VideoProjection::EacSideBySideStereo
             : tb ? VideoProjection::EacTopBottomStereo
                  : VideoProjection::Eac;
    case Family::Fisheye:
      return VideoProjection::DualFisheye;
    case Family::None:
      break;
  }
  return VideoProjection::FlatUnknown;
}

bool has_id_piece(const std::optional<std::string>& id, std::string_view piece) {
  if (!id) return false;
  std::string_view rest = *id;
  for (;;) {
    const auto plus = rest.find('+');
    if (util::trim_white(rest.substr(0, plus)) == piece) return true;
    if (plus == std::string_view::npos) return false;
    rest.remove_prefix(plus + 1);
  }
}

bool near(double a, double target, double tolerance) { return std::fabs(a - target) < tolerance; }

}  // namespace

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(" + json::text::debug_quoted(*s) + ")" : "None";
}

std::string_view projection_name(VideoProjection p) { return row_of(p).name; }

std::optional<std::string_view> projection_text_id(VideoProjection p) {
  const auto id = row_of(p).text_id;
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<VideoProjection> projection_from_text_id(std::string_view id) {
  for (const auto& row : kProjections)
    if (!row.text_id.empty() && row.text_id == id) return row.projection;
  return std::nullopt;
}

FormatIdLayout format_id_layout(const std::optional<std::string>& format_id) {
  static constexpr std::array<std::string_view, 8> kEquirect = {"394", "395", "396", "397",
                                                                "398", "399", "400", "401"};
  static constexpr std::array<std::string_view, 17> kEac = {"133", "134", "135", "136", "160", "242",
                                                            "243", "244", "247", "248", "271", "278",
                                                            "299", "303", "308", "313", "315"};
  if (!format_id || format_id->size() != 3) return FormatIdLayout::Unknown;
  for (auto id : kEquirect)
    if (*format_id == id) return FormatIdLayout::Equirect;
  for (auto id : kEac)
    if (*format_id == id) return FormatIdLayout::Eac;
  return FormatIdLayout::Unknown;
}

VideoProjection classify_projection(const std::optional<std::string>& format_note,
                                    const std::optional<std::string>& format_id,
                                    const std::optional<std::string>& stereo_layout,
                                    const std::optional<std::string>& side_data_projection,
                                    const std::optional<std::string>& side_data_stereo, std::uint32_t width,
                                    std::uint32_t height) {
  const Hint note(format_note), layout(stereo_layout), proj(side_data_projection), stereo(side_data_stereo);
  // With a height of 0 the aspect is NaN and every comparison with it fails.
  const double aspect = height == 0 ? std::nan("") : static_cast<double>(width) / static_cast<double>(height);

  const bool note360 = note.contains_any({"equi", "mesh", "spherical", "eac", "cubemap", "fisheye", "dual"});
  const bool proj360 =
      proj.contains_any({"equirect", "spherical", "equi", "mesh", "eac", "cubemap", "fisheye", "dual"});
  const bool is360 = stereo_layout.has_value() || note360 || proj360;
  // "over" belongs to yt-dlp's layout words, "above" to ffprobe's stereo texts.
  const bool tb = layout.contains_any({"top", "tb", "over"}) || stereo.contains_any({"top", "tb", "above"});
  const bool sbs = layout.contains_any({"left", "lr", "sbs", "side"}) ||
                   stereo.contains_any({"left", "lr", "sbs", "side"});
  const bool mesh = note.contains_any({"mesh"}) || proj.contains_any({"mesh"});

  Family family = Family::None;
  if (proj.contains_any({"fisheye", "dual"}) || note.contains_any({"fisheye", "dual"}))
    family = Family::Fisheye;
  else if (proj.contains_any({"eac", "cubemap"}) || note.contains_any({"eac", "cubemap"}))
    family = Family::Eac;
  else if (proj.contains_any({"equi"}) || note.contains_any({"equi"}))
    family = Family::Equirect;

  if (family != Family::None) return resolve_family(family, sbs, tb);

  // Legacy mesh-projection streams: 16:9 rotated EAC side by side, told by their format id or,
  // without one, by the size named in the note.
  const bool legacy_mesh =
      note.contains_any({"mesh"}) && near(aspect, 16.0 / 9.0, 0.05) &&
      (has_id_piece(format_id, "315") ||
       (!format_id && format_note->find("2160s50") != std::string::npos && width == 3840 && height == 2160));
  if (legacy_mesh) {
    log::info(
        kTarget,
        "Projection override: YouTube legacy mesh rotated-EAC SBS selected (format_note={}, format_id={}, "
        "stereo_layout={}, ffprobe_stereo={}, size={}x{}, sbs_hint={}, tb_hint={})",
        debug_optional(format_note), debug_optional(format_id), debug_optional(stereo_layout),
        debug_optional(side_data_stereo), width, height, sbs, tb);
    return VideoProjection::YoutubeMeshEacSbsRotated;
  }

  if (!is360) return VideoProjection::FlatUnknown;
  if (mesh && (near(aspect, 1.875, 0.1) || near(aspect, 2.0, 0.1)))
    return resolve_family(Family::Eac, sbs, tb);

  switch (format_id_layout(format_id)) {
    case FormatIdLayout::Equirect:
      return resolve_family(Family::Equirect, sbs, tb);
    case FormatIdLayout::Eac:
      return resolve_family(Family::Eac, sbs, tb);
    case FormatIdLayout::Unknown:
      break;
  }
  if (sbs) return VideoProjection::SideBySideStereo;
  if (tb) return VideoProjection::TopBottomStereo;
  if (near(aspect, 2.0, 0.08)) return VideoProjection::Equirect;
  if (near(aspect, 1.5, 0.05)) return VideoProjection::Eac;
  return VideoProjection::Equirect;
}

bool needs_sbs_disambiguation(const std::optional<std::string>& format_note,
                              const std::optional<std::string>& format_id,
                              const std::optional<std::string>& side_data_projection) {
  const bool proj_eac = Hint(side_data_projection).contains_any({"cubemap", "eac"});
  const bool eac_id = format_id_layout(format_id) == FormatIdLayout::Eac;
  if (!format_note) return !proj_eac && eac_id;
  const Hint note(format_note);
  if (proj_eac || note.contains_any({"eac", "cubemap"})) return false;
  if (note.contains_any({"mesh"})) return true;
  return eac_id;
}

}  // namespace ostrel::video_stream
