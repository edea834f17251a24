// The log target of the runtime's messages (the same as the loop's).
#pragma once

#include <string_view>

namespace ostrel::runtime {

inline constexpr std::string_view kTarget = "ostrel_runtime";

}  // namespace ostrel::runtime
