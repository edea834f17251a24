// How a local file is turned into one mono equirectangular picture: its projection from the
// probes, the preload hints and, for files without metadata, sampled frames; then the decoded
// output size and the ffmpeg filter chain for that projection. Worker thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "video_stream/projection.h"

namespace ostrel::video_stream {

struct LocalProjectionInputs {
  std::filesystem::path ffmpeg;
  std::string path;  // the local file
  std::uint32_t width = 3840;
  std::uint32_t height = 1920;
  std::optional<std::string> side_data;  // projection entry of the side data
  std::optional<std::string> stereo3d;
  // The preload hints, present only when the file is the preloaded copy.
  std::optional<std::string> format_note;
  std::optional<std::string> format_id;
  std::optional<std::string> stereo_layout;
  std::optional<std::string> projection_hint;
};

// The projection, in order: classification, the preload override, the side-by-side check, and
// the frame sampling of files without metadata. Logs each decision.
VideoProjection choose_local_projection(const LocalProjectionInputs& in);

struct LocalDecodePlan {
  VideoProjection projection = VideoProjection::Equirect;
  std::uint32_t width = 0;  // the decoded picture, always even
  std::uint32_t height = 0;
  std::optional<std::string> filter;  // the text after "-vf"
};

// Whose plan it is: the log lines of a local file and of a stream differ.
enum class DecodeSource { Local, Stream };

// The output size and filter of a projection for a source of width x height; none for
// FlatUnknown. Logs the layout line and the filter line.
std::optional<LocalDecodePlan> local_decode_plan(VideoProjection projection, std::uint32_t width,
                                                 std::uint32_t height,
                                                 DecodeSource source = DecodeSource::Local);

}  // namespace ostrel::video_stream
