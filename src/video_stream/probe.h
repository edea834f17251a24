// Probing a media source (a local file or a direct http(s) address) with ffprobe and ffmpeg:
// its picture size and frame rate, its spherical and stereo side data, single probe frames, and
// the frame sampling that tells an EAC side-by-side source from an equirectangular one.
// Plain synchronous calls that start the programs, wait for them within their time limits and
// keep no state. Called from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_args/tool_args.h"
#include "util/expected.h"
#include "video_stream/projection.h"

namespace ostrel::video_stream {

struct StreamGeometry {
  std::uint32_t width = 3840;
  std::uint32_t height = 1920;
  float fps = 30.0f;
  bool operator==(const StreamGeometry&) const = default;
};

struct ProjectionSideData {
  std::optional<std::string> projection;  // lower case
  std::optional<std::string> stereo;      // lower case
  bool operator==(const ProjectionSideData&) const = default;
};

// Probe frames: one 640 x 320 picture as packed rgb24.
inline constexpr std::uint32_t kProbeFrameWidth = 640;
inline constexpr std::uint32_t kProbeFrameHeight = 320;
inline constexpr std::size_t kProbeFrameBytes = std::size_t{kProbeFrameWidth} * kProbeFrameHeight * 3;

// The size and frame rate of the first video stream. The error says why ffprobe could not be
// run, did not finish in time, failed (its last message) or printed no JSON; missing values
// take their defaults.
[[nodiscard]] expected<StreamGeometry, std::string> probe_stream_geometry(
    const std::filesystem::path& ffprobe, std::string_view input,
    std::chrono::milliseconds time_limit = tool_args::kFfprobeTimeLimit);

// The projection and stereo texts of the first video stream's side data (and its stereo_mode
// tag); both absent on any failure.
ProjectionSideData probe_projection_side_data(
    const std::filesystem::path& ffprobe, std::string_view input,
    std::chrono::milliseconds time_limit = tool_args::kFfprobeTimeLimit);

// What one ffprobe run of every field of the first video stream tells: its side data as above,
// and the picture format its decoder makes ("yuv420p"), absent when not said or on any failure.
struct StreamDetails {
  ProjectionSideData side;
  std::optional<std::string> pixel_format;
};
StreamDetails parse_stream_details(std::string_view ffprobe_json);
StreamDetails probe_stream_details(const std::filesystem::path& ffprobe, std::string_view input,
                                   std::chrono::milliseconds time_limit = tool_args::kFfprobeTimeLimit);

// The container's duration in seconds as ffprobe prints it; none when ffprobe cannot run or
// prints no number (its exit status is not consulted).
std::optional<double> probe_media_duration(const std::filesystem::path& ffprobe,
                                           const tool_args::MediaInput& input);

// Whether the source holds a sound stream. False also when ffprobe cannot tell (it cannot run,
// or fails on the source): no sound is started for what cannot be shown to have one.
bool probe_has_audio_stream(const std::filesystem::path& ffprobe, std::string_view input,
                            std::chrono::milliseconds time_limit = tool_args::kFfprobeTimeLimit);

// One picture at `seconds` through `filter`: the whole output when ffmpeg ended well and wrote
// a whole probe frame, else none.
std::optional<std::vector<std::uint8_t>> extract_probe_frame(
    const std::filesystem::path& ffmpeg, std::string_view input, double seconds, std::string_view filter,
    std::chrono::milliseconds time_limit = tool_args::kProbeFrameTimeLimit);

// Samples frames of a source classified EacSideBySideStereo and answers SideBySideStereo when
// the equirectangular reading joins the left eye's edges clearly better; none keeps EAC.
std::optional<VideoProjection> disambiguate_sbs_projection(const std::filesystem::path& ffmpeg,
                                                           std::string_view input, std::uint32_t width,
                                                           std::uint32_t height);

// The projection text id of a local file (or a preloaded stream's file) with the stream hints
// it came with: probe, classify, and sample frames where the evidence is ambiguous. None for a
// flat video or when the file cannot be probed.
std::optional<std::string> resolve_local_projection(const std::filesystem::path& ffmpeg,
                                                    std::string_view input,
                                                    const std::optional<std::string>& format_note,
                                                    const std::optional<std::string>& format_id,
                                                    const std::optional<std::string>& stereo_layout);

// ---- The pieces above, without programs (for their tests) ---------------------------------

// ffprobe's "-show_entries stream=width,height,r_frame_rate" JSON read as a geometry.
[[nodiscard]] expected<StreamGeometry, std::string> parse_stream_geometry(std::string_view ffprobe_json);
// "30000/1001" gives 29.97; a zero or negative denominator gives 30.
float parse_frame_rate(std::string_view r_frame_rate);
// ffprobe's "-show_streams" JSON read as side data.
ProjectionSideData parse_projection_side_data(std::string_view ffprobe_json);

struct FrameBrightness {
  double mean = 0;  // of (r + g + b) / 765 over the pixels
  double variance = 0;
  bool dark_or_flat() const { return mean < 0.02 || variance < 0.002; }
};
FrameBrightness frame_brightness(std::span<const std::uint8_t> rgb24);
// How badly the first and last pixels of each row of a probe frame differ, 0 to 1.
double seam_score(std::span<const std::uint8_t> probe_frame);
// The sampling's verdict: the equirectangular reading must win at least two samples and more
// than half of them.
bool equirect_wins_sampling(int equirect_wins, int samples);

}  // namespace ostrel::video_stream
