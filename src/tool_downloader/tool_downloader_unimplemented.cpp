// FIXME: stands in for the tool download until it is built; the build drops this file once
// tool_downloader/tool_downloader.cpp exists.
#include "tool_downloader/tool_downloader.h"

#include "util/log.h"

namespace ostrel::tool_downloader {

void run_tool_bootstrap(std::filesystem::path, std::function<void(std::filesystem::path)>,
                        std::function<void(std::filesystem::path)>) {
  log::info("ostrel_runtime", "Tool download skipped: the tool downloader is not part of this build");
}

}  // namespace ostrel::tool_downloader
