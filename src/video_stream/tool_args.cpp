#include "video_stream/tool_args.h"

#include <fmt/format.h>

namespace ostrel::video_stream::tool_args {

std::vector<std::string> stream_geometry(const MediaInput& input) {
  return {"-v",  "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate",
          "-of", "json",  input.arg()};
}

std::vector<std::string> show_streams(const MediaInput& input) {
  return {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json", input.arg()};
}

std::vector<std::string> probe_frame(const MediaInput& input, double seconds, std::string_view filter) {
  return {"-hide_banner", "-loglevel",
          "error",        "-noautorotate",
          "-ss",          fmt::format("{:.3f}", seconds),
          "-i",           input.arg(),
          "-frames:v",    "1",
          "-vf",          std::string(filter),
          "-f",           "rawvideo",
          "-pix_fmt",     "rgb24",
          "pipe:1"};
}

std::vector<std::string> list_hwaccels() { return {"-hide_banner", "-hwaccels"}; }

std::vector<std::string> cuda_test_decode() {
  return {"-hide_banner", "-loglevel", "error",
          "-hwaccel",     "cuda",      "-f",
          "lavfi",        "-i",        "color=c=black:s=64x64:d=1",
          "-frames:v",    "1",         "-f",
          "null",         "-"};
}

}  // namespace ostrel::video_stream::tool_args
