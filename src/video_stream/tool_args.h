// Every command line that video playback gives ffprobe and ffmpeg, and the time limit of each
// run that has one (probes; decoders run until their pass ends). Inputs arrive checked, so no
// path or address here can read as an option or a protocol.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video_stream/tools.h"

namespace ostrel::video_stream::tool_args {

inline constexpr std::chrono::milliseconds kFfprobeTimeLimit{30'000};
inline constexpr std::chrono::milliseconds kProbeFrameTimeLimit{20'000};
inline constexpr std::chrono::milliseconds kHwaccelProbeTimeLimit{20'000};

// ffprobe: width, height and r_frame_rate of the first video stream, as JSON.
std::vector<std::string> stream_geometry(const MediaInput& input);
// ffprobe: every field of the first video stream (side data and tags among them), as JSON.
std::vector<std::string> show_streams(const MediaInput& input);
// ffmpeg: one picture at `seconds` (seeking before the input) through `filter`, as rgb24.
std::vector<std::string> probe_frame(const MediaInput& input, double seconds, std::string_view filter);
// ffmpeg: the hardware acceleration methods it was built with, one per line.
std::vector<std::string> list_hwaccels();
// ffmpeg: a one-frame decode through CUDA of a generated black picture; status 0 when it works.
std::vector<std::string> cuda_test_decode();

// ffprobe: the container's duration in seconds, as a bare number.
std::vector<std::string> duration_probe(const MediaInput& input);

// What the local file decoder is asked to do.
struct LocalDecoder {
  std::vector<std::string> hwaccel;  // from hwaccel_args, possibly empty
  unsigned threads = 1;              // decoder and filter threads
  double start_offset_secs = 0.0;    // seconds; 0 decodes from the start
  std::optional<std::string> filter;
  std::optional<float> output_fps;  // a cap on the decoded frame rate
};
// ffmpeg: the local file decoded to raw NV12 pictures on standard output, seeking before the
// input so that ffmpeg jumps instead of decoding up to the offset.
std::vector<std::string> local_decoder(const MediaInput& input, const LocalDecoder& decoder);

// ffmpeg: the whole video decoded to NV12 and thrown away (the speed a decoder alone reaches).
std::vector<std::string> null_decode(const MediaInput& input, unsigned threads);

}  // namespace ostrel::video_stream::tool_args
