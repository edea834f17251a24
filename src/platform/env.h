// The process environment.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);
// Sets (replacing) a variable of this process; children started later inherit it. Refuses a
// name or value holding a NUL character and an empty name or one holding '='.
[[nodiscard]] expected<void, std::string> set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The folders of the program search path (PATH), in order, split at the platform's list
// separator; empty entries are left out, and an unset PATH gives none.
std::vector<std::filesystem::path> search_path_folders();

}  // namespace ostrel::platform
