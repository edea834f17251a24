// The log target of start-up, safe mode and the operator window.
#pragma once

#include <string_view>

namespace ostrel::runtime {

inline constexpr std::string_view kTarget = "ostrel_runtime";

}  // namespace ostrel::runtime
