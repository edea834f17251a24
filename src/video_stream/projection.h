// How a video's pictures lie on the sphere: the projection layouts the decoder filters know,
// and the rules that weigh the stream's format hints, its side data and its picture size.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::video_stream {

enum class VideoProjection : std::uint8_t {
  Equirect = 0,                  // mono equirectangular
  Eac = 1,                       // mono equi-angular cubemap
  EacSideBySideStereo = 2,       // EAC, left and right eye side by side
  YoutubeMeshEacSbsRotated = 3,  // legacy mesh-projection stream: rotated EAC, side by side
  EacTopBottomStereo = 4,        // EAC, eyes top and bottom
  TopBottomStereo = 5,           // equirectangular, eyes top and bottom
  SideBySideStereo = 6,          // equirectangular, eyes side by side
  DualFisheye = 7,               // two fisheye circles
  FlatUnknown = 8,               // no evidence of a 360 video
};

// An optional text as log lines print it: None, or Some("text") with the text quoted.
std::string debug_optional(const std::optional<std::string>& text);

// The variant's name as logs print it ("EacSideBySideStereo").
std::string_view projection_name(VideoProjection p);
// The text id of status records and events ("eac_side_by_side_stereo"); none for FlatUnknown.
std::optional<std::string_view> projection_text_id(VideoProjection p);
// The projection of a text id; none for an unknown text.
std::optional<VideoProjection> projection_from_text_id(std::string_view id);

// What a yt-dlp format id says about the layout.
enum class FormatIdLayout { Equirect, Eac, Unknown };
FormatIdLayout format_id_layout(const std::optional<std::string>& format_id);

// The projection from the stream's hints (format note, format id and stereo layout as yt-dlp
// reported them), the side data ffprobe found, and the picture size. The size alone never
// makes a video 360.
VideoProjection classify_projection(const std::optional<std::string>& format_note,
                                    const std::optional<std::string>& format_id,
                                    const std::optional<std::string>& stereo_layout,
                                    const std::optional<std::string>& side_data_projection,
                                    const std::optional<std::string>& side_data_stereo, std::uint32_t width,
                                    std::uint32_t height);

// For a classification of EacSideBySideStereo: whether the evidence leaves room for an
// equirectangular side-by-side source, so that sampled frames should decide.
bool needs_sbs_disambiguation(const std::optional<std::string>& format_note,
                              const std::optional<std::string>& format_id,
                              const std::optional<std::string>& side_data_projection);

}  // namespace ostrel::video_stream
