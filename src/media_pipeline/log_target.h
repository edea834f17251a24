// The log target of the media pipeline's messages.
#pragma once

#include <string_view>

namespace ostrel::media_pipeline {

inline constexpr std::string_view kTarget = "ostrel_runtime::media_pipeline";

}  // namespace ostrel::media_pipeline
