// The program's version: CMake's project version, handed to util/version.cpp alone so that a new
// version rebuilds one file.
#pragma once
#include <string_view>

namespace ostrel {

// "0.1.2": the version the status answer and the start-up log line show.
std::string_view runtime_version();

}  // namespace ostrel
