// FIXME: stands in for the updater until it is built; the build drops this file once
// updater/updater.cpp exists.
#include "updater/updater.h"

#include "util/log.h"

namespace ostrel::updater {

void run_update_check(config::DataPaths, std::optional<std::string>) {
  log::info("ostrel_runtime", "Update check skipped: the updater is not part of this build");
}

}  // namespace ostrel::updater
