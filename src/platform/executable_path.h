// Where the running program's executable lies.
#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::platform {

// The absolute path of the running executable; nullopt when the system cannot say.
std::optional<std::filesystem::path> executable_path();

}  // namespace ostrel::platform
