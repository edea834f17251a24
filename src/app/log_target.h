// The log target of the loop's messages.
#pragma once

#include <string_view>

namespace ostrel::app {

inline constexpr std::string_view kTarget = "ostrel_runtime";

}  // namespace ostrel::app
