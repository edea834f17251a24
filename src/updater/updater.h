// The updater: looks for a newer build, verifies and installs it.
#pragma once
#include <optional>
#include <string>

#include "config/data_folder.h"

namespace ostrel::updater {

// Body of the thread "ostrel-native-updater": one update check (`manifest_url` absent: the
// updater's built-in address).
void run_update_check(config::DataPaths paths, std::optional<std::string> manifest_url);

}  // namespace ostrel::updater
