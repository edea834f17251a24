// The log target of the video pipeline's messages.
#pragma once

#include <string_view>

namespace ostrel::video_stream {

inline constexpr std::string_view kTarget = "ostrel_runtime::video_stream";

}  // namespace ostrel::video_stream
