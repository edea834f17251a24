#include "tool_downloader/tool_downloader.h"

#include "platform/env.h"
#include "platform/process.h"

namespace ostrel::tool_downloader {
namespace fs = std::filesystem;

namespace {
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

std::optional<fs::path> find_tool(const std::string& name, const fs::path& tools_dir) {
  const std::string file = platform::executable_file_name(name);
  if (auto exe = platform::current_executable_path()) {
    if (fs::path p = exe->parent_path() / "tools" / file; is_file(p)) return p;
  }
  if (fs::path p = tools_dir / file; is_file(p)) return p;
  if (auto path = platform::get_env("PATH")) {
    std::size_t start = 0;
    while (start <= path->size()) {
      std::size_t colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? path->size() + 1 : colon + 1;
      if (dir.empty()) continue;
      if (fs::path p = fs::path(dir) / file; is_file(p)) return p;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::tool_downloader
